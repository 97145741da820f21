// The JSON options of a job submitted through the API: any body is taken or
// refused with one of the documented codes, and what is taken becomes
// option commands that fit one command line of printable characters.
#include <cstdint>
#include <cstring>
#include <string>

#include "web/ApiJobOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    ApiJobOptions options;
    std::string code, text;
    if (!ApiJobOptions::parse(body, options, code, text)) {
        if (code != "bad_json" && code != "bad_type" && code != "bad_value" && code != "unknown_field")
            __builtin_trap();
        if (text.empty()) __builtin_trap();
        return 0;
    }
    for (const std::string& line : options.commands()) {
        if (line.size() > 1000) __builtin_trap();
        for (unsigned char c : line)
            if (c < ' ' || c > '~') __builtin_trap();
    }
    return 0;
}
