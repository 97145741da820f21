// Pieces every simulated tool needs: the armed faults, simulated time, and
// block access to a medium's image file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "SimStore.h"

namespace sim {

// Data sectors per second at speed 1.
constexpr double kCdBlocksPerSecond = 75.0;
constexpr double kDvdBlocksPerSecond = 1385000.0 / 2048.0;
constexpr double kBdBlocksPerSecond = 4495000.0 / 2048.0;  // BD speed 1, as dvd+rw-mediainfo counts it

// Takes one firing of the first armed fault with that name that applies to the
// tool; the drive record must then be saved. Returns the fault fired.
std::optional<Fault> takeFault(Drive& d, const std::string& name, const std::string& tool);
// The first armed fault with that name for the tool, left armed.
std::optional<Fault> peekFault(const Drive& d, const std::string& name, const std::string& tool);
// Same test without using up a firing.
bool faultArmed(const Drive& d, const std::string& name, const std::string& tool);

// Sleeps simulated seconds scaled by the store's time scale.
void sleepSimulated(double seconds, double scale);

// For the "hang" fault: stays silent for real seconds (SIGTERM ends it as usual).
void hangFor(long seconds);

// Keeps a simulated transfer at its speed: wait(n) returns once n blocks may be done.
class Pacer {
public:
    Pacer(double blocksPerSecond, double scale);
    void wait(double blocks) const;
    double simulatedSeconds() const;  // since construction, in simulated time

private:
    double start_;
    double rate_;
    double scale_;
};

// Reads and writes 2048-byte blocks of an image file. Blocks never written read as zeros.
class ImageFile {
public:
    ImageFile(const std::string& path, bool writable);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    void write(long block, const void* data, size_t bytes);
    // Fills buf with bytes from block on; missing parts become zeros.
    void read(long block, void* buf, size_t bytes) const;
    void truncateBlocks(long blocks);
    long sizeBytes() const;

private:
    int fd_ = -1;
    std::string path_;
};

// Reads exactly n bytes unless the end comes first; returns the count.
size_t readFull(int fd, void* buf, size_t n);
bool writeFull(int fd, const void* buf, size_t n);

// "dvd+rw-format-dummy" -> "dvd+rw-format", "/x/cdrecord-dummy" -> "cdrecord".
std::string toolName(const char* argv0);

}  // namespace sim
