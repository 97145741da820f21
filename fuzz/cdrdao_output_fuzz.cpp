// cdrdao's output during a disc copy, line by line: the track list and the
// progress figures.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "burn/Cdrdao.h"
#include "foundation/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzzsupport::quietLog(), true);
    (void)once;
    std::string input(reinterpret_cast<const char*>(data), size);
    MediumRecord medium;
    // The tool is never started: only the parser runs.
    Cdrdao parser("/nonexistent/cdrdao", &medium);
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start);
        try {
            parser.parseLine(line.c_str());
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
        }
        start = end + 1;
    }
    (void)parser.lineKind;
    return 0;
}
