// The fields of an ISO 9660 primary volume descriptor that the tools show.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace sim {

struct IsoHeader {
    std::string volumeId;
    std::string preparer;
    long volumeBlocks = 0;  // volume space size in 2048-byte blocks
};

// sector: 2048 bytes; nullopt when it is not a primary volume descriptor.
std::optional<IsoHeader> parsePrimaryDescriptor(const unsigned char* sector);

// Reads bytes from a block of a disc image into a buffer (zeros past its end).
using BlockReader = std::function<void(long block, unsigned char* buf, size_t bytes)>;

// The byte (counted from the start of the disc) in the middle of the first
// file of the root directory of the volume that starts at block start; -1
// when that volume holds no such file.
long long firstFileByte(const BlockReader& read, long start);

}  // namespace sim
