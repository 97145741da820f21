// dvd+rw-mediainfo's output, line by line: the medium's type, blank state
// and size as medium inspection reads them, DVD and Blu-ray alike.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "sys/ToolOutputLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MediaInfoLines lines;
    fuzzsupport::forEachLine(data, size, [&](const std::string& line) { lines.take(line.c_str()); });
    // The daemon doubles block counts for kilobytes; the readings stay in range.
    long long blocks = lines.sizeBlocks();
    if (blocks < 0 || blocks > (2LL << 40) || lines.freeBlocks < -1) __builtin_trap();
    (void)(blocks * 2);
    return 0;
}
