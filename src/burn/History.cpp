/*
 * Builds the text records of the log directory, saves single command lines as files of their own,
 * mails short reports and keeps recent jobs in memory as ready HTML table cells. The line builders
 * only return strings; appendToFile writes them and takes no lock itself. readSessionsFile takes
 * apart what sessionsLine puts together, so the two must agree on field order and on each text
 * being one token. Parsed lines go through the same Ring::add as live jobs, and their totals are
 * then moved to the "before" counters. The ring and the list of saved lines each have their own
 * mutex.
 */
#include "burn/History.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "burn/MediumRecord.h"
#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "sys/ToolRun.h"

namespace History {

namespace {

constexpr int kMailSeconds = 30;

// Atomic because saveLine takes a number without holding a lock when no limit is set. It starts at
// 0 in each process, so a reused process id can give a file name that already exists.
std::atomic<int> lineStrCounter{0};

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// The text goes in unescaped, so that i18n tags can be passed; outside texts need Text::escapeHTML
// first.
std::string cell(const std::string& text) {
    return "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">" + text + "</td>";
}

bool activeBoolean(const char* name) { return theConfig->getActiveBoolean(name); }

// The first word of a command line, for the check that no password line is
// ever saved.
std::string firstWord(const char* line) {
    while (*line == ' ' || *line == '\t') line++;
    const char* end = line;
    while (*end && *end != ' ' && *end != '\t') end++;
    return std::string(line, end);
}

// Tokens of a sessions line: runs of characters other than blank, tab,
// line feed and end of text.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        // Blanks at the end of a line lead here too; without this check they would add an empty
        // token.
        if (i >= line.size() || line[i] == '\n' || line[i] == '\r') break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') i++;
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A byte count as written in the sessions file: digits only. A damaged
// field ("12x", "-5", empty) does not count as a number.
bool readBytes(const std::string& token, long long& value) {
    // The largest 18-digit number fits in a long long, so strtoll below cannot overflow.
    if (token.empty() || token.size() > 18) return false;
    for (char c : token)
        if (c < '0' || c > '9') return false;
    value = std::strtoll(token.c_str(), nullptr, 10);
    return true;
}

// The user as "%-20s". The name can come from texts the client chose (its
// system and user names), so it is made one token like the other texts.
std::string userField(const char* user) {
    std::string text = underscored(user);
    // Only pads, never cuts: "anna" gets 16 blanks, while a name of 25 characters stays whole and
    // shifts the columns. Readers must therefore split at blanks, not at fixed positions.
    if (text.size() < 20) text.append(20 - text.size(), ' ');
    return text;
}

// Undoes underscored for display, but not exactly: an underscore of the original text turns into a
// blank as well, so "disc_1" comes back as "disc 1".
std::string blanksFromUnderscores(std::string text) {
    for (char& c : text)
        if (c == '_') c = ' ';
    return text;
}

}  // namespace

std::string timestampText(time_t t) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d%02d%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

std::string durationText(time_t seconds) {
    struct tm tmv;
    // UTC, because local time would add the zone's offset to the duration. 3725 seconds give
    // "01:02:05", and 90000 give "01:00:00".
    gmtime_r(&seconds, &tmv);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

std::string underscored(const char* text) {
    std::string out(text != nullptr ? text : "");
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there, count
    // as below 32 and be replaced.
    for (char& c : out)
        if (c == ' ' || static_cast<unsigned char>(c) < 32 || c == 127) c = '_';
    return out;
}

long long writtenKilobytes(const MediumRecord& m) {
    if (m.blocksRemaining >= m.blocksFree) return 0;
    // Counts in units of 512 bytes, two to a kilobyte: 100 blocks of 2048 bytes are 100 * 4 / 2 =
    // 200. The product is widened first, since it could exceed an int on a large medium.
    return (static_cast<long long>(m.blocksFree - m.blocksRemaining) * (m.sectorSize / 512)) / 2;
}

std::string connectsLine(time_t startTime, const char* user, time_t now, unsigned transferredBytes) {
    std::string head = timestampText(startTime) + " " + userField(user) + " ";
    char tail[128];
    // Only parts of bounded length go through the buffer; the user name has no upper length and
    // stays in the string.
    snprintf(tail, sizeof tail, "%s %10u\n", durationText(now - startTime).c_str(), transferredBytes);
    return std::string(head) + tail;
}

std::string sessionsLine(time_t now, const char* user, time_t sessionSeconds, time_t writerSeconds, long long bytes,
                         const char* what, const char* result, bool withProject, const std::string projectTexts[4]) {
    // Token positions as readSessionsFile counts them: date 0, time 1, user 2, the two durations 3
    // and 4, bytes 5, what 6, result 7, project texts 8 to 11. A new field may only go at the end.
    std::string line = timestampText(now) + " " + userField(user) + " ";
    line += durationText(sessionSeconds) + " " + durationText(writerSeconds) + " ";
    line += std::to_string(bytes) + " " + underscored(what) + " " + underscored(result);
    if (withProject)
        for (int i = 0; i < 4; i++) line += " " + underscored(projectTexts[i].c_str());
    return line + "\n";
}

std::string cdinfosLine(const MediumRecord& m, const char* result) {
    char buf[256];
    snprintf(buf, sizeof buf, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d", m.manufacturerIndex, -1, -1, "unknown",
             m.erasable ? "RW" : "R", m.blocksTotal, m.blocksFree, m.blocksRemaining, m.writeSpeed);
    return std::string(buf) + " " + underscored(result) + "\n";
}

bool appendToFile(const std::string& path, const std::string& text) {
    // Append mode puts each write at the current end of the file, and "e" keeps the descriptor
    // from programs started meanwhile.
    File f(fopen(path.c_str(), "ae"), fclose);
    if (!f) return false;
    if (fwrite(text.data(), 1, text.size(), f.get()) != text.size()) return false;
    // fwrite may only have filled the stdio buffer; an error such as a full disk can first show up
    // in the flush.
    return fflush(f.get()) == 0;
}

std::mutex& connectsLock() {
    // Created on the first call, which the language makes thread-safe, so the lock is ready
    // however early it is needed.
    static std::mutex m;
    return m;
}

std::recursive_mutex& sessionsLock() {
    static std::recursive_mutex m;
    return m;
}

namespace {

// The files below lineStr, oldest first, as this process knows them: read
// from the directory once, then kept up to date by saveLine.
struct SavedLines {
    // Held by saveLine from making room until the new path is listed; otherwise two connections
    // could both take the last free place.
    std::mutex lock;
    std::string dir;
    bool known = false;
    std::deque<std::string> paths;

    void readDirectory(const std::string& lineStrDir) {
        paths.clear();
        dir = lineStrDir;
        // Set even if the directory cannot be opened: a missing one counts as known and empty, and
        // saveLine creates it later.
        known = true;
        std::vector<std::pair<struct timespec, std::string>> found;
        DirPtr d = openDirectory(lineStrDir);
        if (!d) return;
        while (struct dirent* e = readdir(d.get())) {
            std::string path = lineStrDir + "/" + e->d_name;
            struct stat st;
            // lstat does not follow links, so links and directories are never listed and makeRoom
            // never removes them.
            if (dotOrDotDot(e->d_name) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            found.emplace_back(st.st_mtim, path);
        }
        // Oldest first by modification time; equal times fall back to the path, which keeps the
        // order definite.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
            if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
            return a.second < b.second;
        });
        for (auto& f : found) paths.push_back(std::move(f.second));
    }

    // Removes the oldest files until `room` more fit under the limit.
    void makeRoom(int keepAtMost, int room) {
        // With a limit of 5, five files and room for 1, 5 + 1 > 5 removes one file and 4 + 1 ends
        // the loop.
        while (!paths.empty() && static_cast<int>(paths.size()) + room > keepAtMost) {
            unlink(paths.front().c_str());
            paths.pop_front();
        }
    }
};

SavedLines& savedLines() {
    static auto* s = new SavedLines();  // outlives the exit handlers
    return *s;
}

}  // namespace

std::string saveLine(const std::string& logDir, const char* line, size_t bufferSize, int keepAtMost) {
    // The buffer may hold no terminator within bufferSize; the bounded copy has one, so firstWord
    // cannot run past the end.
    std::string word = firstWord(std::string(line, strnlen(line, bufferSize)).c_str());
    if (strcasecmp(word.c_str(), "login") == 0 || strcasecmp(word.c_str(), "changePassword") == 0) return "";
    if (keepAtMost == 0) return "";
    SavedLines& saved = savedLines();
    // Stays unlocked when keepAtMost is negative: no list is kept then, and owns_lock() below
    // skips the update.
    std::unique_lock<std::mutex> guard(saved.lock, std::defer_lock);
    if (keepAtMost > 0) {
        guard.lock();
        std::string dir = logDir + "/lineStr";
        if (!saved.known || saved.dir != dir) saved.readDirectory(dir);
        saved.makeRoom(keepAtMost, 1);
    }
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/lineStr/pid%04d.%03d", logDir.c_str(), static_cast<int>(getpid()),
                     lineStrCounter.fetch_add(1));
    // snprintf returns the length it needed, so a value of the buffer size or more means the path
    // was cut.
    if (n < 0 || n >= static_cast<int>(sizeof path)) {
        processLog()->log(3, "saveLineStr(): cannot save lineStr");
        return "";
    }
    makeParentDirs(path);
    // O_TRUNC empties a file whose name recurs, O_NOFOLLOW refuses a link in its place, and mode
    // 0600 lets only the owner read a new file.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        processLog()->log(3, "saveLineStr(): cannot save lineStr");
        return "";
    }
    // Only the line itself: the rest of the connection's buffer holds
    // leftovers of earlier lines.
    std::string text(line, strnlen(line, bufferSize));
    text += '\n';
    ssize_t written = write(fd, text.data(), text.size());
    // A short write is only logged; the file exists, so it is still listed and its path returned.
    if (written != static_cast<ssize_t>(text.size())) processLog()->log(3, "saveLineStr(): n != sizeof lineStr");
    close(fd);
    if (guard.owns_lock()) {
        // A name of an earlier run with the same process id is written anew.
        auto again = std::find(saved.paths.begin(), saved.paths.end(), std::string(path));
        // Left at its old place, the path would be listed twice and the fresh file removed as one
        // of the oldest.
        if (again != saved.paths.end()) saved.paths.erase(again);
        saved.paths.push_back(path);
    }
    return path;
}

int sendMail(const std::string& program, const char* address, const char* subject, const std::string& text) {
    if (address == nullptr || address[0] == '\0' || address[0] == '-') return -2;
    std::string tool = program;
    if (tool.empty()) {
        tool = "mail";
        if (theConfig != nullptr && theConfig->getItem("mailPath") != nullptr) {
            try {
                String* v = theConfig->getActiveValue("mailPath");
                if (v != nullptr && !v->isEmpty()) tool = v->str();
            } catch (Exception* raw) {
                ExceptionPtr e(raw);
            }
        }
    }
    ToolRun run({tool, "-s", subject, address});
    return run.run(
        text + "\n", [](const char* out) { processLog()->log(3, String::tmp->append("mail: ")->append(out)); },
        kMailSeconds);
}

void Ring::add(const char* date, const char* time, const char* user, int kilobytes, const char* result,
               const std::string* projectTexts, const std::string& report) {
    // The counters below are atomic and change before the lock is taken, so a reader may see a job
    // counted before its row appears.
    std::string res = result != nullptr ? result : "";
    // Read when the row is made, so that rows keep their form.
    bool showUsers = activeBoolean("showUsers");
    bool project = activeBoolean("askForProjectInfo");
    if (res.find("OK") != std::string::npos) {
        sessionsSinceStart += 1;
        // Whole megabytes per job: one of 1023 KB adds 0, and two of 1536 KB add 2, not 3.
        mbSinceStart += kilobytes / 1024;
    }

    std::lock_guard<std::mutex> guard(lock);
    // Numbers rows from 1 and keeps rising after the ring is full, unlike the slot index.
    int n = addedCount++;
    const std::string bg = "\"<i18n>colorTableCellBackground</i18n>\"";
    std::string row = cell(std::to_string(n + 1)) + cell(Text::escapeHTML(date != nullptr ? date : "")) +
                      cell(Text::escapeHTML(time != nullptr ? time : ""));
    row += "<td align=\"center\" bgcolor=" + bg + ">" +
           (showUsers ? Text::escapeHTML(user != nullptr ? user : "") : "<i18n>anonymous</i18n>") + "</td>";
    // 1024 is shown as "1024 KB", 1025 already as "1 MB"; the remainder is dropped.
    std::string size = kilobytes <= 1024 ? std::to_string(kilobytes) + " KB" : std::to_string(kilobytes / 1024) + " MB";
    row += "<td align=\"right\" bgcolor=" + bg + " nowrap=\"nowrap\">" + size + "</td>";
    row += cell(Text::escapeHTML(res));
    if (project)
        for (int i = 0; i < 4; i++) row += cell(projectTexts != nullptr ? Text::escapeHTML(projectTexts[i]) : "");
    if (!report.empty()) row += cell("<i18n>report</i18n> " + Text::escapeHTML(report));

    // Until the ring is full droppedCount is 0 and this is the next free slot. With 100 used and 3
    // dropped it is 103 % 100 = 3, the slot of the oldest row, which the assignment frees.
    int index = (usedCount + droppedCount) % kSize;
    entries[index] = std::make_unique<String>(row);
    if (usedCount < kSize)
        usedCount++;
    else
        droppedCount++;
}

std::vector<std::string> Ring::newest(int count) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    for (int k = 0; k < count && k < usedCount; k++) {
        // Steps back from the slot written last: with 100 used and 3 dropped, k = 0 gives 102 %
        // 100 = 2. As k stays below usedCount, the index is never negative.
        int index = (usedCount - 1 - k + droppedCount) % kSize;
        if (entries[index]) out.push_back(entries[index]->str());
    }
    return out;
}

bool Ring::readSessionsFile(const std::string& path) {
    File f(fopen(path.c_str(), "re"), fclose);
    if (!f) return false;
    char buf[4096];
    while (fgets(buf, sizeof buf, f.get()) != nullptr) {
        std::string line = buf;
        // The end-of-file test lets a last line without a line feed still count.
        if (!line.empty() && line.back() != '\n' && !feof(f.get())) {
            // A line longer than the buffer is damaged: skip it whole, so
            // that its rest is not taken for a line of its own.
            int c;
            while ((c = fgetc(f.get())) != EOF && c != '\n') {
            }
            continue;
        }
        std::vector<std::string> t = tokens(line);
        long long bytes = 0;
        // The byte count is the last field a row cannot do without; result and project texts may
        // be absent and become empty.
        if (t.size() < 6 || !readBytes(t[5], bytes)) continue;
        long long kb = bytes / 1024;
        // add takes an int, so a larger count is skipped, not wrapped.
        if (kb > 0x7fffffff) continue;
        std::string result = t.size() > 7 ? blanksFromUnderscores(t[7]) : "";
        std::string project[4];
        for (int i = 0; i < 4; i++)
            project[i] = t.size() > static_cast<size_t>(8 + i) ? blanksFromUnderscores(t[8 + i]) : "";
        add(t[0].c_str(), t[1].c_str(), t[2].c_str(), static_cast<int>(kb), result.c_str(), project);
    }
    // add counted the jobs just read as new ones; they move to the "before" pair here. A job that
    // finished during the read would move with them, so this belongs before the first burn.
    sessionsBefore = sessionsSinceStart.load();
    mbBefore = mbSinceStart.load();
    sessionsSinceStart = 0;
    mbSinceStart = 0;
    return true;
}

void Ring::clear() {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& e : entries) e.reset();
    // Slot indexes are computed from usedCount and droppedCount, so both must return to 0 together
    // with the entries.
    usedCount = droppedCount = addedCount = 0;
    sessionsSinceStart = mbSinceStart = sessionsBefore = mbBefore = 0;
}

int Ring::used() {
    std::lock_guard<std::mutex> guard(lock);
    return usedCount;
}

int Ring::dropped() {
    std::lock_guard<std::mutex> guard(lock);
    return droppedCount;
}

// Equals the number shown on the newest row, and also used plus dropped, since each add raises
// exactly one of those two.
int Ring::entryNumber() {
    std::lock_guard<std::mutex> guard(lock);
    return addedCount;
}

Ring& ring() {
    // Never destroyed: connections may still end while the exit handlers run.
    static auto* r = new Ring();
    return *r;
}

void addHistoryEntry(String* date, String* time, String* user, int kilobytes, String* result,
                     const std::string* projectTexts) {
    ring().add(date != nullptr ? date->c_str() : "", time != nullptr ? time->c_str() : "",
               user != nullptr ? user->c_str() : "", kilobytes, result != nullptr ? result->c_str() : "", projectTexts);
}

void readSessionsHistory() {
    std::string dir = theConfig->getActiveValue("logDir")->str();
    // The result is ignored: without a readable sessions file the ring and its counters just stay
    // as they are.
    ring().readSessionsFile(dir + "/sessions");
}

}  // namespace History
