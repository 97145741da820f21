// The fields of an ISO 9660 primary volume descriptor that the tools show.
#pragma once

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

}  // namespace sim
