#include "foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool writeAll(int fd, const char* bytes, size_t count)
{
    while (count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += n;
        count -= (size_t)n;
    }
    return true;
}

}  // namespace

bool AtomicFile::write(const std::string& path, const std::string& text, const Options& options, std::string* error)
{
    auto fail = [error](const char* step, int code) {
        if (error)
            *error = std::string(step) + ": " + strerror(code);
        return false;
    };
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        return fail("no file name", EINVAL);

    struct stat old;
    bool hadOld = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    mode_t mode = hadOld && !options.forceMode ? (old.st_mode & 07777) : options.mode;

    std::string temp = (dir == "/" ? "" : dir) + "/." + base + kTempMark + "XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("create", errno);
    auto abandon = [&](const char* step) {
        int code = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(step, code);
    };
    if (fchmod(fd, mode) != 0)
        return abandon("chmod");
    int uid = options.uid >= 0 ? options.uid : hadOld ? (int)old.st_uid : -1;
    int gid = options.gid >= 0 ? options.gid : hadOld ? (int)old.st_gid : -1;
    if (uid >= 0 || gid >= 0) {
        // Only root may give a file away; as anyone else it stays ours.
        if (fchown(fd, (uid_t)uid, (gid_t)gid) != 0) {
        }
    }
    if (!writeAll(fd, text.data(), text.size()))
        return abandon("write");
    if (fsync(fd) != 0)
        return abandon("fsync");
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail("close", code);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return fail("rename", code);
    }
    // The rename itself is on disk only once the directory is.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}
