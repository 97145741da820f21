// cdrecord's verbose output, line by line, into a writer's medium record.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "burn/Cdrecord.h"
#include "foundation/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzzsupport::quietLog(), true);
    (void)once;
    MediumRecord medium;
    // The tool is never started: only the parser runs.
    Cdrecord parser("/nonexistent/cdrecord", "0,0,0", &medium);
    fuzzsupport::forEachLine(data, size, [&](const std::string& line) {
        try {
            parser.parseLine(line.c_str());
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
        }
    });
    (void)parser.firstErrorText();
    (void)parser.mbWritten();
    return 0;
}
