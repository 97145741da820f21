/*
 * Supplies the tools with faults, timing and image access. The fault functions work on a Drive in
 * memory and share one matching rule, so looking at a fault and firing it agree on which one is
 * meant. Pacer measures a transfer against the wall clock from its construction, so it should be
 * created just as the transfer starts. ImageFile addresses its file by 2048-byte blocks and keeps
 * zeros as holes where the file system allows it.
 */
#include "SimTool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
// An empty tool in the fault matches every tool. A count of -1 passes the test, while 0 means used
// up.
bool applies(const Fault& f, const std::string& name, const std::string& tool) {
    return f.name == name && (f.tool.empty() || f.tool == tool) && f.count != 0;
}
}  // namespace

std::optional<Fault> takeFault(Drive& d, const std::string& name, const std::string& tool) {
    for (auto it = d.faults.begin(); it != d.faults.end(); ++it) {
        if (!applies(*it, name, tool)) continue;
        // Copied before the entry may be erased; the copy holds the count from before this firing.
        // A count of 2 drops to 1 and stays in the list, 1 drops to 0 and is removed, and -1 is
        // left as it is.
        Fault f = *it;
        if (it->count > 0 && --it->count == 0) d.faults.erase(it);
        return f;
    }
    return std::nullopt;
}

std::optional<Fault> peekFault(const Drive& d, const std::string& name, const std::string& tool) {
    for (const auto& f : d.faults)
        if (applies(f, name, tool)) return f;
    return std::nullopt;
}

bool faultArmed(const Drive& d, const std::string& name, const std::string& tool) {
    return std::any_of(d.faults.begin(), d.faults.end(), [&](const Fault& f) { return applies(f, name, tool); });
}

void sleepSimulated(double seconds, double scale) {
    double real = seconds * scale;
    if (real <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(real);
    // The fraction becomes nanoseconds: 1.25 seconds gives 1 second and 250000000 nanoseconds.
    ts.tv_nsec = static_cast<long>((real - std::floor(real)) * 1e9);
    // When a signal interrupts it, nanosleep stores the time left in ts, so the next round sleeps
    // only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void hangFor(long seconds) {
    // One second at a time, so a handled signal cuts short only the current second and not the
    // whole hang. The time scale isn't applied.
    for (long i = 0; i < seconds; ++i) sleep(1);
}

Pacer::Pacer(double blocksPerSecond, double scale)
    : start_(wallClock()), rate_(blocksPerSecond > 0 ? blocksPerSecond : 1), scale_(scale) {}

void Pacer::wait(double blocks) const {
    // Counted from the start and not from the last call, so time spent elsewhere doesn't add up to
    // a slower transfer. At 75 blocks a second and a scale of 0.5, block 750 is due 5 real seconds
    // after the start.
    double due = start_ + blocks / rate_ * scale_;
    double now = wallClock();
    // The difference is already in real seconds, hence the scale of 1.
    if (due > now) sleepSimulated(due - now, 1.0);
}

double Pacer::simulatedSeconds() const {
    // A scale of 0 would divide by zero. Otherwise 5 real seconds at a scale of 0.5 count as 10
    // simulated ones.
    if (scale_ <= 0) return 0;
    return (wallClock() - start_) / scale_;
}

ImageFile::ImageFile(const std::string& path, bool writable) : path_(path) {
    // Opening for writing creates a missing image; opening for reading fails on one and throws.
    fd_ = writable ? openInStore(path, O_RDWR | O_CLOEXEC, 0600) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open image " + path + ": " + std::strerror(errno));
}

ImageFile::~ImageFile() {
    if (fd_ >= 0) close(fd_);
}

namespace {

bool allZero(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

// Works through the data in pieces of up to 64 KiB. A piece that is all zeros becomes a hole, and
// one with any other byte is written in full.
void ImageFile::write(long block, const void* data, size_t bytes) {
    off_t off = static_cast<off_t>(block) * 2048;
    const char* p = static_cast<const char*>(data);
    // Zeros become holes, so that a disc holding huge sparse files costs
    // no more room than the data it really holds; they read back as zeros.
    constexpr size_t kPiece = 65536;
    while (bytes > 0) {
        size_t piece = std::min(bytes, kPiece);
        if (allZero(p, piece)) {
            struct stat st {};
            off_t end = off + static_cast<off_t>(piece);
            const int punch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
            // Past the end of the file there is nothing to punch, and ftruncate alone adds the
            // zeros. Inside it the old data must be punched out, or it would still be read back.
            // KEEP_SIZE leaves the length alone, so a piece reaching over the end needs the
            // ftruncate too. If any step fails, the zeros are written below as ordinary data.
            bool done = fstat(fd_, &st) == 0 &&
                        (off >= st.st_size || fallocate(fd_, punch, off, static_cast<off_t>(piece)) == 0);
            if (done && end > st.st_size && ftruncate(fd_, end) != 0) done = false;
            if (done) {
                p += piece;
                off = end;
                bytes -= piece;
                continue;
            }
        }
        ssize_t n = pwrite(fd_, p, piece, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write image " + path_ + ": " + std::strerror(errno));
        // pwrite may write less than asked; the next round then starts a new piece at the place it
        // reached.
        p += n;
        off += n;
        bytes -= static_cast<size_t>(n);
    }
}

void ImageFile::read(long block, void* buf, size_t bytes) const {
    off_t off = static_cast<off_t>(block) * 2048;
    char* p = static_cast<char*>(buf);
    while (bytes > 0) {
        ssize_t n = pread(fd_, p, bytes, off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read image " + path_ + ": " + std::strerror(errno));
        // The end of the file came before the end of the request, so the rest of the buffer is
        // cleared.
        if (n == 0) {
            std::memset(p, 0, bytes);
            return;
        }
        p += n;
        off += n;
        bytes -= static_cast<size_t>(n);
    }
}

// Can also lengthen the file; the added blocks read as zeros.
void ImageFile::truncateBlocks(long blocks) {
    if (ftruncate(fd_, static_cast<off_t>(blocks) * 2048) != 0)
        throw std::runtime_error("cannot truncate image " + path_ + ": " + std::strerror(errno));
}

// The length counts holes as well, so it isn't the disk space used. A failed fstat gives 0, just
// as an empty image does.
long ImageFile::sizeBytes() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return 0;
    return static_cast<long>(st.st_size);
}

// A read error ends the loop just as the end of input does, so a short count doesn't tell which it
// was.
size_t readFull(int fd, void* buf, size_t n) {
    size_t got = 0;
    char* p = static_cast<char*>(buf);
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// After false, part of the data may already have been written.
bool writeFull(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A null argv0 gives an empty name. A program called just "-dummy" keeps its name, since the
// suffix is cut only when something stands before it.
std::string toolName(const char* argv0) {
    std::string s = argv0 ? argv0 : "";
    auto slash = s.rfind('/');
    if (slash != std::string::npos) s = s.substr(slash + 1);
    const std::string suffix = "-dummy";
    if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        s.resize(s.size() - suffix.size());
    return s;
}

}  // namespace sim
