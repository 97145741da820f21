// "prepareDevice": gives a disc drive's device node to the daemon's user.
// The path comes from the caller, so it is walked component by component
// without following any symbolic link, and only nodes whose device numbers
// and kernel description say "CD/DVD drive" are changed.
#include "RootGate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rootgate {
namespace {

constexpr unsigned kScsiCdromMajor = 11;    // block: /dev/sr*, /dev/scd*
constexpr unsigned kScsiGenericMajor = 21;  // char:  /dev/sg*

// SCSI peripheral types of drives that read or write discs: 4 write-once,
// 5 CD/DVD. Anything else behind a generic device (a disk!) is refused.
bool isDiscPeripheralType(const std::string& text) { return text == "4" || text == "5"; }

// Owns one descriptor and closes it on every return path; -1 means none. Copying is deleted
// because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes the old descriptor first, so the one already held must not be passed in.
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads the SCSI type the kernel reports for the device number.
bool readPeripheralType(bool isBlock, dev_t rdev, std::string& type) {
    char path[128];
    // Built from the device number, not from the caller's path, for example
    // "/sys/dev/block/11:0/device/type".
    snprintf(path, sizeof path, "/sys/dev/%s/%u:%u/device/type", isBlock ? "block" : "char", major(rdev), minor(rdev));
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    char text[16];
    ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    // The kernel ends the text with a line feed; without trimming, "5" would not compare equal.
    type.assign(text);
    while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
    return true;
}

}  // namespace

// Judges the text alone and touches no file. On refusal, why is worded to follow "the path" in the
// caller's message.
bool isPlainDevicePath(const std::string& path, std::string& why) {
    static const char prefix[] = "/dev/";
    if (path.compare(0, sizeof prefix - 1, prefix) != 0) {
        why = "is not below /dev";
        return false;
    }
    if (path.size() >= PATH_MAX) {
        why = "is too long";
        return false;
    }
    // sizeof counts the closing NUL, so this is 5, the first character after "/dev/". A bare
    // "/dev/" or a trailing slash yields an empty component and is refused.
    size_t start = sizeof prefix - 1;
    while (true) {
        size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") {
            why = "has an empty, \".\" or \"..\" component";
            return false;
        }
        // Taken as unsigned so that bytes from 0x80 up are plainly outside the allowed ranges,
        // whatever the sign of char.
        for (unsigned char c : part) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-' || c == '+' || c == ':';
            if (!plain) {
                why = "contains an unusual character";
                return false;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

// The two kinds of device are numbered separately, so a major number means something only together
// with the kind: 11 is accepted for a block device but not for a character device.
bool isDiscDriveMajor(bool isBlock, unsigned maj) {
    return isBlock ? maj == kScsiCdromMajor : maj == kScsiGenericMajor;
}

// Checks the user id, then the text of the path, then the opened node, and changes something only
// after all of that has passed. Owner and mode are applied through the same descriptor that was
// examined.
int prepareDevice(const Caller& caller, const char* path, const char* uidText) {
    unsigned long long uidValue = 0;
    // The limit leaves out 0xffffffff, which as a user id tells chown to leave the owner
    // unchanged.
    if (!parseDecimal(uidText, 0xfffffffeULL, uidValue)) {
        complain("prepareDevice: bad user id <%s>", uidText);
        return kUsage;
    }
    uid_t uid = uid_t(uidValue);
    // Only root may give a device to somebody else than itself.
    if (!caller.isRoot() && uid != caller.uid) {
        complain("prepareDevice: user id %u is not the caller's (%u)", unsigned(uid), unsigned(caller.uid));
        return kNotAllowed;
    }
    std::string why;
    std::string devicePath(path);
    if (!isPlainDevicePath(devicePath, why)) {
        complain("prepareDevice: refused <%s>: the path %s", path, why.c_str());
        return kNotAllowed;
    }

    // Walk from /dev down, refusing links at every step.
    Fd dir(open("/dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        complain("prepareDevice: cannot open /dev: %s", strerror(errno));
        return kFailed;
    }
    Fd node;
    // Skips "/dev/", which is already open as dir. The path check guarantees that at least one
    // non-empty component follows.
    size_t start = 5;
    while (true) {
        size_t end = devicePath.find('/', start);
        bool last = end == std::string::npos;
        std::string part = devicePath.substr(start, last ? std::string::npos : end - start);
        // O_PATH gets a handle on the node without opening the device itself, so the drive is not
        // touched. With O_NOFOLLOW it fails on a link in the middle of the path, where a directory
        // is demanded, but yields the link itself as the last component; the S_ISLNK test below is
        // there for that case.
        int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
        int fd = openat(dir.get(), part.c_str(), flags);
        if (fd < 0) {
            // Saved at once, as later library calls may overwrite errno before it is used for the
            // message and the result.
            int err = errno;
            complain("prepareDevice: refused <%s>: %s", path,
                     err == ELOOP || err == ENOTDIR ? "a component is a symbolic link or no directory" : strerror(err));
            return err == ENOENT ? kFailed : kNotAllowed;
        }
        if (last) {
            node.reset(fd);
            break;
        }
        // Replaces the parent only after the child has been opened relative to it, so each step
        // starts from the directory really reached.
        dir.reset(fd);
        start = end + 1;
    }

    struct stat st {};
    if (fstat(node.get(), &st) != 0) {
        complain("prepareDevice: cannot examine <%s>: %s", path, strerror(errno));
        return kFailed;
    }
    if (S_ISLNK(st.st_mode)) {
        complain("prepareDevice: refused <%s>: it is a symbolic link", path);
        return kNotAllowed;
    }
    bool isBlock = S_ISBLK(st.st_mode);
    if (!isBlock && !S_ISCHR(st.st_mode)) {
        complain("prepareDevice: refused <%s>: not a device", path);
        return kNotAllowed;
    }
    if (!isDiscDriveMajor(isBlock, major(st.st_rdev))) {
        complain("prepareDevice: refused <%s>: device %u:%u is not a SCSI CD/DVD or generic device", path,
                 major(st.st_rdev), minor(st.st_rdev));
        return kNotAllowed;
    }
    std::string type;
    // The major number alone is not enough: a generic device may stand for any SCSI unit, so the
    // kernel's type must agree. A type that cannot be read counts as a refusal.
    if (!readPeripheralType(isBlock, st.st_rdev, type) || !isDiscPeripheralType(type)) {
        complain("prepareDevice: refused <%s>: the kernel does not describe it as a disc drive", path);
        return kNotAllowed;
    }

    // Change exactly the inode we examined, not whatever the path names now.
    if (fchownat(node.get(), "", uid, gid_t(-1), AT_EMPTY_PATH) != 0) {
        complain("prepareDevice: cannot change the owner of <%s>: %s", path, strerror(errno));
        return kFailed;
    }
    char procPath[64];
    // fchmod does not work on an O_PATH descriptor, so the mode is set through its /proc entry,
    // which leads to the same inode. This needs /proc to be mounted.
    snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", node.get());
    // Keeps the existing permission bits and adds read and write for the owner: 0440 becomes 0640,
    // while 0660 stays as it is. The mask drops the file type bits.
    mode_t mode = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (chmod(procPath, mode) != 0) {
        complain("prepareDevice: cannot change the mode of <%s>: %s", path, strerror(errno));
        return kFailed;
    }
    printf("prepareDevice: %s now belongs to user id %u (mode %04o)\n", path, unsigned(uid), unsigned(mode));
    fflush(stdout);
    return kOk;
}

}  // namespace rootgate
