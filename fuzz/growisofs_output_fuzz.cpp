// growisofs's output (with the mkisofs it runs), line by line: the reading
// the DVD write loop acts on, with its byte percentage.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "sys/ToolOutputLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::forEachLine(data, size, [&](const std::string& line) {
        GrowisofsLine g = GrowisofsLine::parse(line.c_str());
        if (g.hasBytes) (void)GrowisofsLine::bytePercent(g.bytesDone, g.bytesTotal);
        // The loop doubles block counts for kilobytes.
        if (g.hasNumber) (void)(g.number * 2);
    });
    return 0;
}
