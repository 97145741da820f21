#include "sys/ScratchFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace ScratchFiles {

namespace {

[[noreturn]] void unsafeDirectory(const std::string& path) {
    throw new Exception(String::tmp->append("unsafe scratch directory ")->append(path.c_str()));
}

// An existing directory is trusted only when it is a directory of ours that
// others cannot write into.
void checkOwnDirectory(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
        unsafeDirectory(path);
}

// Removes everything below the open directory fd (closed here); links are
// removed, never followed.
void removeContents(int fd) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) removeContents(sub);
            unlinkat(dirfd(dir), e->d_name, AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(dir), e->d_name, 0);
        }
    }
    closedir(dir);
}

// The directory made by mkdtemp, removed at exit; never freed, so that
// threads still running while the exit handlers run can read it.
const std::string* madeRuntimeDirectory = nullptr;

void removeMadeRuntimeDirectory() {
    if (madeRuntimeDirectory == nullptr) return;
    int fd = open(madeRuntimeDirectory->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) removeContents(fd);
    rmdir(madeRuntimeDirectory->c_str());
}

bool ownPrivateDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string chooseRuntimeDirectory(bool& made) {
    made = false;
    Log* log = processLog();
    const char* named = getenv("BURNERD_RUNTIME_DIR");
    if (named != nullptr && named[0] == '/') {
        std::string path(named);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            int e = errno;
            log->log(1, String::tmp->append("cannot create the runtime directory ")
                            ->append(path.c_str())
                            ->append(": ")
                            ->append(strerror(e)));
        } else if (!ownPrivateDirectory(path)) {
            log->log(1, String::tmp->append("unsafe runtime directory ")
                            ->append(path.c_str())
                            ->append(" (not ours, or open to others)"));
        } else {
            log->log(2, String::tmp->append("runtime directory = ")->append(path.c_str()));
            return path;
        }
    }
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/Burnerd-XXXXXX";
    std::string path = pattern;
    if (mkdtemp(path.data()) == nullptr) {
        path = "/tmp/Burnerd-XXXXXX";
        if (mkdtemp(path.data()) == nullptr)
            throw new Exception(String::tmp->append("cannot create a runtime directory ")->append(pattern.c_str()));
    }
    log->log(2, String::tmp->append("runtime directory = ")->append(path.c_str()));
    made = true;
    return path;
}

const std::string& runtimeDirectory() {
    // Made once; a failed attempt is tried again at the next use. Neither
    // the lock nor the name is ever freed: threads may still use them while
    // the exit handlers run.
    static std::mutex* lock = new std::mutex;
    static const std::string* dir = nullptr;
    std::lock_guard<std::mutex> g(*lock);
    if (dir == nullptr) {
        bool made = false;
        dir = new std::string(chooseRuntimeDirectory(made));
        if (made) {
            madeRuntimeDirectory = dir;
            atexit(removeMadeRuntimeDirectory);
        }
    }
    return *dir;
}

std::string runtimePath(const std::string& name) { return runtimeDirectory() + "/" + name; }

// Every component of path after the one ending at pos, made 0700 or found
// to be the daemon's own private directory already.
static void makeOwnComponents(const std::string& path, size_t pos) {
    while (pos != std::string::npos) {
        size_t end = path.find('/', pos + 1);
        if (end != pos + 1) {
            std::string part = path.substr(0, end);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                throw new Exception(String::tmp->append("cannot create ")->append(part.c_str()));
            checkOwnDirectory(part);
        }
        pos = end;
    }
}

void privateDirectoryBelow(const std::string& base, const std::string& path) {
    if (!ownPrivateDirectory(base) || path.compare(0, base.size() + 1, base + "/") != 0 ||
        path.find("/../") != std::string::npos || path.find("/./") != std::string::npos)
        unsafeDirectory(path);
    size_t pos = base.size();
    makeOwnComponents(path, pos);
}

void privateDirectory(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.find("/../") != std::string::npos) unsafeDirectory(path);
    // The first component ("/tmp") is the shared directory itself; every one
    // below it is made here or must already be ours.
    size_t pos = path.find('/', 1);
    makeOwnComponents(path, pos);
}

void freshFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
            throw new Exception(String::tmp->append("unsafe scratch file ")->append(path.c_str()));
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw new Exception(String::tmp->append("unsafe scratch file ")->append(path.c_str()));
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) throw new Exception(String::tmp->append("unsafe scratch file ")->append(path.c_str()));
    close(fd);
}

}  // namespace ScratchFiles
