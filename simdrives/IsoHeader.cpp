/*
 * Decodes the start of an ISO 9660 volume from raw 2048-byte blocks. A primary volume descriptor
 * yields the label, preparer and size; the file search checks that same descriptor first, then
 * follows its root record to the directory and walks the entries there.
 */
#include "IsoHeader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim {

namespace {
std::string field(const unsigned char* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

unsigned long le32(const unsigned char* p) {
    return p[0] | (static_cast<unsigned long>(p[1]) << 8) | (static_cast<unsigned long>(p[2]) << 16) |
           (static_cast<unsigned long>(p[3]) << 24);
}
}  // namespace

std::optional<IsoHeader> parsePrimaryDescriptor(const unsigned char* s) {
    if (s[0] != 1 || std::memcmp(s + 1, "CD001", 5) != 0) return std::nullopt;
    IsoHeader h;
    h.volumeId = field(s + 40, 32);
    h.preparer = field(s + 446, 128);
    unsigned long size = s[80] | (s[81] << 8) | (s[82] << 16) | (static_cast<unsigned long>(s[83]) << 24);
    unsigned blockSize = s[128] | (s[129] << 8);
    // A zero block size would make the volume zero blocks long, so 2048 stands in. With 512-byte
    // blocks, a size of 4000 becomes 1000.
    if (blockSize == 0) blockSize = 2048;
    h.volumeBlocks = static_cast<long>(size * blockSize / 2048);
    return h;
}

long long firstFileByte(const BlockReader& read, long start) {
    unsigned char pvd[2048];
    read(start + 16, pvd, sizeof pvd);
    if (!parsePrimaryDescriptor(pvd)) return -1;
    const unsigned char* root = pvd + 156;
    long dirBlock = static_cast<long>(le32(root + 2));
    unsigned long dirBytes = std::min(le32(root + 10), 64UL * 2048);
    std::vector<unsigned char> dir(dirBytes);
    read(dirBlock, dir.data(), dir.size());
    for (size_t at = 0; at + 34 <= dir.size();) {
        unsigned len = dir[at];
        if (len == 0) {  // records do not cross a block: go on in the next one
            // Rounds up to the next block: from 2000 to 2048.
            at = (at / 2048 + 1) * 2048;
            continue;
        }
        if (at + len > dir.size()) break;
        const unsigned char* r = &dir[at];
        // The one-byte names 0 and 1 are the directory itself and its parent.
        bool special = r[32] == 1 && (r[33] == 0 || r[33] == 1);
        if (!special && !(r[25] & 2) && le32(r + 10) > 0)
            return static_cast<long long>(le32(r + 2)) * 2048 + le32(r + 10) / 2;
        at += len;
    }
    return -1;
}

}  // namespace sim
