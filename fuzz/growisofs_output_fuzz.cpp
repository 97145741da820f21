// growisofs's output (with the mkisofs it runs), line by line: the reading
// the DVD write loop acts on, with its byte percentage.
#include <cstdint>
#include <string>

#include "burn/ToolOutputLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start);
        GrowisofsLine g = GrowisofsLine::parse(line.c_str());
        if (g.hasBytes) (void)GrowisofsLine::bytePercent(g.bytesDone, g.bytesTotal);
        // The loop doubles block counts for kilobytes.
        if (g.hasNumber) (void)(g.number * 2);
        start = end + 1;
    }
    return 0;
}
