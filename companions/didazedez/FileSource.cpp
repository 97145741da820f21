#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DiscSource.h"

namespace didazedez {

namespace {

class FileSource : public DiscSource {
public:
    FileSource(int fd, std::string path, uint32_t start) : fd_(fd), path_(std::move(path)), start_(start) {}
    ~FileSource() override { close(fd_); }
    bool readBlock(uint32_t lba, unsigned char* buf) override {
        off_t off = static_cast<off_t>(lba) * 2048;
        size_t got = 0;
        while (got < 2048) {
            ssize_t n = pread(fd_, buf + got, 2048 - got, off + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                // Past the end of an image file: blocks that were never written.
                std::memset(buf + got, 0, 2048 - got);
                return true;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }
    uint32_t lastSessionStart() const override { return start_; }
    std::string name() const override { return path_; }

private:
    int fd_;
    std::string path_;
    uint32_t start_;
};

}  // namespace

std::unique_ptr<DiscSource> openFileSource(const std::string& path, int maxSpeed) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw OpenError{"Cannot open " + path + ": " + std::strerror(errno)};
    struct stat st {};
    fstat(fd, &st);
    uint32_t start = 0;
    if (S_ISBLK(st.st_mode)) {
        if (maxSpeed > 0) ioctl(fd, CDROM_SELECT_SPEED, maxSpeed);  // a drive that refuses keeps its speed
        cdrom_multisession ms{};
        ms.addr_format = CDROM_LBA;
        if (ioctl(fd, CDROMMULTISESSION, &ms) == 0 && ms.xa_flag) start = static_cast<uint32_t>(ms.addr.lba);
    }
    // Blocking reads from here on; O_NONBLOCK only kept the open from waiting for a tray.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<FileSource>(fd, path, start);
}

bool cancelRequested() {
    static bool seen = false;
    if (seen) return true;
    // The daemon names its runtime directory; run by hand, the marker is in /tmp.
    const char* dir = getenv("BURNERD_RUNTIME_DIR");
    std::string marker =
        std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/Brncancel-" + std::to_string(getpid());
    if (access(marker.c_str(), F_OK) != 0) return false;
    seen = true;
    unlink(marker.c_str());  // may fail when the daemon made it with other rights; it is only a marker
    return true;
}

}  // namespace didazedez
