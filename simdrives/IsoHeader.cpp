#include "IsoHeader.h"

#include <cstring>

namespace sim {

namespace {
std::string field(const unsigned char* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}
}  // namespace

std::optional<IsoHeader> parsePrimaryDescriptor(const unsigned char* s) {
    if (s[0] != 1 || std::memcmp(s + 1, "CD001", 5) != 0) return std::nullopt;
    IsoHeader h;
    h.volumeId = field(s + 40, 32);
    h.preparer = field(s + 446, 128);
    unsigned long size = s[80] | (s[81] << 8) | (s[82] << 16) | (static_cast<unsigned long>(s[83]) << 24);
    unsigned blockSize = s[128] | (s[129] << 8);
    if (blockSize == 0) blockSize = 2048;
    h.volumeBlocks = static_cast<long>(size * blockSize / 2048);
    return h;
}

}  // namespace sim
