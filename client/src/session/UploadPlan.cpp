/*
 * Turns the paths given by the user into a flat, ordered list of what to store on the disc. One
 * Planner serves all paths: addTop decides the name at the disc's root, then add and walk call
 * each other down the tree. The names claimed so far are shared between paths, so clashes are
 * found across the whole plan. Any exception abandons the plan as a whole.
 */
#include "session/UploadPlan.h"

#include "protocol/Errors.h"

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace discloom {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

class Planner {
public:
    Planner(UploadPlan& plan, const std::function<void(const std::string&)>& warn) : plan_(plan), warn_(warn) {}

    void addTop(const std::string& path) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) throw LocalError("cannot read " + path + ": " + std::strerror(errno));
        // "photos/" puts the contents at the root, while "photos" creates a directory of that
        // name. The slash has to be looked at here because baseName strips it.
        bool contents = S_ISDIR(st.st_mode) && !path.empty() && path.back() == '/';
        std::string name = baseName(path);
        // Directories without a usable name of their own, such as "/", "." or "..", are also
        // stored as contents, under the empty remote path that stands for the disc's root.
        if (S_ISDIR(st.st_mode) && (contents || name.empty() || name == "." || name == "..")) {
            walk(path, "", st);
            return;
        }
        if (name.empty() || name == "." || name == "..") throw UsageError("cannot tell a name on the disc for " + path);
        add(path, name, st);
    }

private:
    static std::string baseName(std::string p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        auto slash = p.rfind('/');
        std::string b = slash == std::string::npos ? p : p.substr(slash + 1);
        return b;
    }

    // Two sources may not share a remote path, not even two directories, which are never merged.
    // For example, "a/x" and "b/x" given as separate paths both claim "x" and stop the plan.
    void claim(const std::string& remote, const std::string& local) {
        auto [it, fresh] = names_.emplace(remote, local);
        if (!fresh)
            throw UsageError("both " + it->second + " and " + local + " would be stored as \"" + remote +
                             "\" on the disc");
    }

    void add(const std::string& local, const std::string& remote, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            claim(remote, local);
            walk(local, remote, st);
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            warn_("skipping " + local + ": not a regular file or directory");
            return;
        }
        claim(remote, local);
        UploadEntry e;
        e.kind = UploadEntry::Kind::File;
        e.local = local;
        e.remote = remote;
        // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100644
        // becomes 0644.
        e.mode = st.st_mode & 07777;
        e.mtime = st.st_mtime;
        e.size = st.st_size;
        plan_.entries.push_back(e);
        plan_.totalBytes += e.size;
        ++plan_.files;
    }

    void walk(const std::string& local, const std::string& remote, const struct stat& st) {
        // Device and inode identify a directory whatever path or link led to it, which is how a
        // loop of symbolic links is recognised.
        auto key = std::make_pair(st.st_dev, st.st_ino);
        if (active_.count(key)) {
            warn_("skipping " + local + ": the link leads back into its own directory");
            return;
        }
        active_.insert(key);
        std::unique_ptr<DIR, DirCloser> dir(opendir(local.c_str()));
        if (!dir) throw LocalError("cannot read the directory " + local + ": " + std::strerror(errno));
        std::vector<std::string> names;
        errno = 0;
        while (dirent* d = readdir(dir.get())) {
            std::string n = d->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        // Closed before descending, so the number of open descriptors does not grow with the depth
        // of the tree.
        dir.reset();
        // readdir gives no fixed order; sorting makes the plan the same on each run.
        std::sort(names.begin(), names.end());
        std::string base = local.empty() || local.back() == '/' ? local : local + "/";
        for (const auto& n : names) {
            std::string childLocal = base + n;
            struct stat cst;
            if (::stat(childLocal.c_str(), &cst) != 0) {
                // stat follows links, so when it fails, lstat tells a link without a reachable
                // target, which is skipped, from an entry that cannot be read, which ends the
                // plan.
                if (::lstat(childLocal.c_str(), &cst) == 0 && S_ISLNK(cst.st_mode)) {
                    warn_("skipping " + childLocal + ": broken symbolic link");
                    continue;
                }
                throw LocalError("cannot read " + childLocal + ": " + std::strerror(errno));
            }
            add(childLocal, remote.empty() ? n : remote + "/" + n, cst);
        }
        // Only directories still being walked stay in the set. One that is reached twice through
        // separate links is therefore stored twice, not taken for a loop.
        active_.erase(key);
        // The root gets no entry of its own. Other directories are appended after their children:
        // "d/a", "d/b", then "d".
        if (!remote.empty()) {
            UploadEntry e;
            e.kind = UploadEntry::Kind::Directory;
            e.local = local;
            e.remote = remote;
            e.mode = st.st_mode & 07777;
            e.mtime = st.st_mtime;
            plan_.entries.push_back(e);
        }
    }

    UploadPlan& plan_;
    // Held by reference, so the callback must outlive the Planner.
    const std::function<void(const std::string&)>& warn_;
    std::set<std::pair<dev_t, ino_t>> active_;
    std::map<std::string, std::string> names_;
};

}  // namespace

UploadPlan planUpload(const std::vector<std::string>& paths, const std::function<void(const std::string&)>& warn) {
    UploadPlan plan;
    Planner p(plan, warn);
    for (const auto& path : paths) p.addTop(path);
    return plan;
}

}  // namespace discloom
