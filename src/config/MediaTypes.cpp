/*
 * Answers questions about a medium type from its name, by exact, case-sensitive comparison with
 * fixed tables or by prefix. A null name is accepted and counts as unknown, giving -1, false or 0.
 */
#include "config/MediaTypes.h"

#include <cstring>

namespace MediaTypes {

int speedIndex(const char* type) {
    if (type == nullptr) return -1;
    for (int i = 0; i < kCount; ++i)
        if (strcmp(kSpeedTypes[i], type) == 0) return i;
    return -1;
}

bool writtenByGrowisofs(const char* type) {
    return type != nullptr && (strncmp(type, "DVD", 3) == 0 || strncmp(type, "BD-", 3) == 0);
}

// A "DVD-R" gives 2295104 blocks, which is 4700372992 bytes, so callers that convert to bytes need
// a type wider than a 32-bit int.
int tableBlocks(const char* type) {
    static const struct {
        const char* type;
        int blocks;
    } sizes[] = {{"DVD-R", 2295104},   {"DVD-RW", 2295104},   {"DVD+R", 2295104},    {"DVD+RW", 2295104},
                 {"DVD-RAM", 2236704}, {"DVD+R_DL", 4173824}, {"DVD-R_DL", 4171712}, {"BD-R", 12219392},
                 {"BD-RE", 12219392},  {"BD-R_DL", 24438784}, {"BD-RE_DL", 24438784}};
    if (type == nullptr) return 0;
    for (const auto& s : sizes)
        if (strcmp(s.type, type) == 0) return s.blocks;
    return 0;
}

}  // namespace MediaTypes
