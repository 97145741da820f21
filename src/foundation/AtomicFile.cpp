/*
 * Builds the new content in a hidden file beside the target and moves it into place with rename,
 * which swaps the name in one step because both lie in one directory. open chooses names, mode and
 * owner, append adds bytes and remembers a failure, and commit flushes, closes and renames, in
 * that order. The descriptor doubles as the state: while it is 0 or more, the temporary file
 * belongs to this Writer and abandon removes it.
 */
#include "foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool writeAll(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A zero return would make no progress and loop forever, so it counts as a full disk.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        // write may take only part: if 4 of 10 bytes went out, the loop goes on with the other 6.
        bytes += n;
        count -= (size_t)n;
    }
    return true;
}

}  // namespace

namespace {

bool failWith(std::string* error, const char* step, int code) {
    if (error) *error = std::string(step) + ": " + strerror(code);
    return false;
}

}  // namespace

AtomicFile::Writer::~Writer() { abandon(); }

void AtomicFile::Writer::abandon() {
    if (fd < 0) return;
    ::close(fd);
    ::unlink(temp.c_str());
    fd = -1;
}

bool AtomicFile::Writer::open(const std::string& path, const Options& options, std::string* error) {
    abandon();
    failure = 0;
    std::string resolved = path;
    struct stat link;
    if (options.followLink && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // A link whose file is missing is replaced itself.
        if (char* real = realpath(path.c_str(), nullptr)) {
            resolved = real;
            free(real);
        }
    }
    return openResolved(resolved, options, error);
}

bool AtomicFile::Writer::openResolved(const std::string& path, const Options& options, std::string* error) {
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return failWith(error, "no file name", EINVAL);

    struct stat old;
    // lstat does not follow links, so a link or directory at the path lends neither mode nor
    // owner.
    bool hadOld = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    mode_t mode = hadOld && !options.forceMode ? (old.st_mode & 07777) : options.mode;

    target = path;
    // "/etc/a.conf" gives "/etc/.a.conf.new-XXXXXX"; mkostemp then overwrites the X's in place, so
    // temp holds the real name for the later rename or unlink.
    temp = (dir == "/" ? "" : dir) + "/." + base + kTempMark + "XXXXXX";
    fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failWith(error, "create", errno);
    if (fchmod(fd, mode) != 0) {
        // Saved first, because the close and unlink in abandon may change errno.
        int code = errno;
        abandon();
        return failWith(error, "chmod", code);
    }
    int uid = options.uid >= 0 ? options.uid : hadOld ? (int)old.st_uid : -1;
    int gid = options.gid >= 0 ? options.gid : hadOld ? (int)old.st_gid : -1;
    if (uid >= 0 || gid >= 0) {
        // Only root may give a file away; as anyone else it stays ours.
        if (fchown(fd, (uid_t)uid, (gid_t)gid) != 0) {
        }
    }
    return true;
}

bool AtomicFile::Writer::append(const char* bytes, size_t count) {
    if (fd < 0 || failure != 0) return false;
    if (!writeAll(fd, bytes, count)) {
        failure = errno ? errno : EIO;
        return false;
    }
    return true;
}

bool AtomicFile::Writer::commit(std::string* error) {
    if (fd < 0) return failWith(error, "write", EBADF);
    if (failure != 0) {
        int code = failure;
        abandon();
        return failWith(error, "write", code);
    }
    if (fsync(fd) != 0) {
        int code = errno;
        abandon();
        return failWith(error, "fsync", code);
    }
    int closing = fd;
    // Cleared before close so that the destructor cannot close the same number again, which
    // another thread may have been given meanwhile.
    fd = -1;
    if (::close(closing) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return failWith(error, "close", code);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return failWith(error, "rename", code);
    }
    // The rename itself is on disk only once the directory is.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool AtomicFile::write(const std::string& path, const std::string& text, const Options& options, std::string* error) {
    Writer writer;
    if (!writer.open(path, options, error)) return false;
    // The result can be ignored: a failed piece stays in failure, and commit then reports it and
    // removes the temporary file.
    writer.append(text.data(), text.size());
    return writer.commit(error);
}
