/*
 * Hashes the regular files below a directory, marks them with the outcome of a verification and
 * keeps the result as one text report per job. Entries from hashTree go through applyVerification
 * and are turned into text by render or sha256sums; save stores such a text and load reads it back
 * as lines. Both check the job name first, because it becomes part of a path. The thread_local
 * values carry data between steps of one thread, so a value set on another thread is not seen.
 */
#include "burn/ChecksumReport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "store/StoredSums.h"

namespace ChecksumReport {

namespace {

constexpr int kMaxDepth = 256;

// Appends the files below rel to out, with paths relative to root. stat follows symbolic links, so
// seen records each directory by device and inode and a link loop is entered only once.
// Directories that cannot be opened, entries that cannot be examined and levels beyond kMaxDepth
// are left out without an error.
void walk(const std::string& root, const std::string& rel, int depth, std::set<std::pair<dev_t, ino_t>>& seen,
          std::vector<FileSum>& out) {
    if (depth > kMaxDepth) return;
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    // All names are read before descending, so deep trees do not hold one open directory per
    // level.
    closedir(d);
    // readdir gives no fixed order; sorting makes reports of equal trees comparable.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string full = root + "/" + r;
        struct stat st;
        if (stat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (seen.insert({st.st_dev, st.st_ino}).second) walk(root, r, depth + 1, seen, out);
        } else if (S_ISREG(st.st_mode)) {
            FileSum f;
            f.path = r;
            f.size = static_cast<long long>(st.st_size);
            // A sum taken after the upload serves while the file is unchanged.
            f.sha256 = StoredSums::lookup(st);
            // The sum may still be empty if the file cannot be opened; the file is listed all the
            // same.
            if (f.sha256.empty()) f.sha256 = hashFile(full);
            out.push_back(std::move(f));
        }
    }
}

// sha256sum's form of a name: backslash and line feed escaped; true when
// the name needed it (the line then starts with a backslash).
bool escaped(const std::string& name, std::string& out) {
    // Cleared here so callers can reuse one string for many names. A carriage return is escaped
    // too. The name a\b becomes a\\b, and the result is true.
    out.clear();
    bool any = false;
    for (char c : name) {
        if (c == '\\') {
            out += "\\\\";
            any = true;
        } else if (c == '\n') {
            out += "\\n";
            any = true;
        } else if (c == '\r') {
            out += "\\r";
            any = true;
        } else {
            out += c;
        }
    }
    return any;
}

}  // namespace

std::string hashFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string sum = StoredSums::hashDescriptor(fd);
    close(fd);
    return sum;
}

std::vector<FileSum> hashTree(const std::string& root) {
    std::vector<FileSum> out;
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
    std::set<std::pair<dev_t, ino_t>> seen;
    // The root counts as visited from the start, so a link back to it is not followed.
    seen.insert({st.st_dev, st.st_ino});
    walk(root, "", 0, seen, out);
    return out;
}

void applyVerification(std::vector<FileSum>& files, const std::vector<std::string>& errorTexts, bool finished) {
    // An unfinished run proves nothing about files without an error, so the marks stay as they
    // were.
    if (!finished) return;
    for (FileSum& f : files) {
        f.verified = 1;
        // The verifier names a file by its path in the tree, with or without
        // a leading "/".
        for (const std::string& e : errorTexts) {
            const std::string& p = f.path;
            // The colon and blank are part of the comparison: "dir/a" is named by "dir/a: read
            // error" but not by "dir/ab: read error". The size check in the second form also keeps
            // compare from starting beyond the end of an empty text.
            bool named = e.compare(0, p.size() + 2, p + ": ") == 0 ||
                         (e.size() > p.size() + 2 && e[0] == '/' && e.compare(1, p.size() + 2, p + ": ") == 0);
            if (named) {
                f.verified = 0;
                break;
            }
        }
    }
}

std::string render(const std::string& job, const std::string& user, const std::vector<FileSum>& files,
                   const std::string& imageSha) {
    std::string text = "job " + job + "\nuser " + user + "\nimage " + (imageSha.empty() ? "-" : imageSha) + "\n";
    std::string name;
    for (const FileSum& f : files) {
        bool esc = escaped(f.path, name);
        text += esc ? "\\file " : "file ";
        // Anything but 1 and 0 means not verified and prints as "-". The name comes last on the
        // line, so blanks in it do not disturb the fields before it.
        text += f.verified == 1 ? "yes" : f.verified == 0 ? "no" : "-";
        text += " " + std::to_string(f.size) + " " + (f.sha256.empty() ? "-" : f.sha256) + " " + name + "\n";
    }
    return text;
}

Findings& lastVerification() {
    // Each writer's copy runs on its own thread: the findings are per thread.
    thread_local Findings findings;
    return findings;
}

std::string& lastReportName() {
    thread_local std::string name;
    return name;
}

std::string& extraImageRoot() {
    thread_local std::string root;
    return root;
}

std::string sha256sums(const std::vector<FileSum>& files) {
    std::string text, name;
    for (const FileSum& f : files) {
        // A line without a sum could not be checked by sha256sum, so the file is dropped here,
        // while render lists it with "-".
        if (f.sha256.empty()) continue;
        bool esc = escaped(f.path, name);
        text += (esc ? "\\" : "") + f.sha256 + "  ./" + name + "\n";
    }
    return text;
}

// Neither slash nor dot is accepted, which keeps a name inside the reports directory and also
// makes prune pass over the ".new" files of save. The cast is needed because isalnum is undefined
// for negative values.
bool validJobName(const std::string& name) {
    if (name.empty() || name.size() > 100) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

std::string directory() {
    std::string dir = theConfig->getActiveValue("logDir")->str();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/reports";
}

// The text goes to a temporary file that is renamed at the end, so a reader finds either the
// previous report or the complete new one.
void save(const std::string& job, const std::string& text) {
    if (!validJobName(job)) throw new Exception("invalid report name");
    std::string dir = directory();
    // Creates just the last level; the log directory itself must exist.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw new Exception(String::tmp->append("cannot make ")->append(dir));
    std::string path = dir + "/" + job;
    std::string temp = path + ".new";
    // O_TRUNC takes over a file left by an interrupted save, and O_NOFOLLOW refuses a symbolic
    // link under that name.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw new Exception(String::tmp->append("cannot write ")->append(temp));
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        // write may accept only part of the data, so the loop goes on from where it stopped.
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Some write errors surface only at close, so its result is checked before the rename replaces
    // the old report.
    if (close(fd) != 0) ok = false;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        throw new Exception(String::tmp->append("cannot write ")->append(path));
    }
    prune(dir, theConfig->getActiveInt("maxReports"), job);
}

void prune(const std::string& dir, int keepAtMost, const std::string& keep) {
    // Zero or a negative limit means that reports are kept without limit.
    if (keepAtMost <= 0) return;
    // Two jobs that end together must not both count the same files.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::pair<struct timespec, std::string>> found;
    DirPtr d = openDirectory(dir);
    if (!d) return;
    while (struct dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        struct stat st;
        // lstat does not follow links, so a symbolic link is neither counted nor deleted.
        if (!validJobName(name) || lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.emplace_back(st.st_mtim, std::move(name));
    }
    // Oldest first; the name settles equal times so that the choice is repeatable.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
        return a.second < b.second;
    });
    size_t excess = found.size() > static_cast<size_t>(keepAtMost) ? found.size() - keepAtMost : 0;
    for (const auto& f : found) {
        if (excess == 0) break;
        // With 12 reports and a limit of 10 the two oldest go. If keep is one of them it is passed
        // over without lowering excess, and the next oldest goes instead.
        if (f.second == keep) continue;
        unlink((dir + "/" + f.second).c_str());
        --excess;
    }
}

bool load(const std::string& job, std::vector<std::string>& lines) {
    lines.clear();
    if (!validJobName(job)) return false;
    std::string path = directory() + "/" + job;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop like the end of the file does, and the lines read so far are
        // still returned with true.
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > (64u << 20)) break;  // no report is that big; keep a planted one from eating memory
    }
    close(fd);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line feed is kept, and a closing line feed adds no empty line.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

}  // namespace ChecksumReport
