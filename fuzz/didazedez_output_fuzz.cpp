// Didazedez's output during a verification, line by line: the total, the
// progress and the error lines.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "sys/ToolOutputLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::forEachLine(data, size, [&](const std::string& line) {
        DidazedezLine d = DidazedezLine::parse(line.c_str());
        // The loop takes the total in kilobytes.
        if (d.hasTotal) (void)(d.totalMB * 1024);
    });
    return 0;
}
