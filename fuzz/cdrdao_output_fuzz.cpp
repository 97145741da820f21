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
    MediumRecord medium;
    // The tool is never started: only the parser runs.
    Cdrdao parser("/nonexistent/cdrdao", &medium);
    fuzzsupport::forEachLine(data, size, [&](const std::string& line) {
        try {
            parser.parseLine(line.c_str());
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
        }
    });
    (void)parser.lineKind;
    return 0;
}
