// Didazedez's output during a verification, line by line: the total, the
// progress and the error lines.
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
        DidazedezLine d = DidazedezLine::parse(line.c_str());
        // The loop takes the total in kilobytes.
        if (d.hasTotal) (void)(d.totalMB * 1024);
        start = end + 1;
    }
    return 0;
}
