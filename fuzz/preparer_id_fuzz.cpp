// The preparer ID of a disc's ISO header (written by whoever made the disc)
// and the user ID that write protection by key reads from it.
#include <strings.h>
#include <cstdint>
#include <string>

#include "burn/MediumInspection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    bool carries = MediumInspection::carriesUserId(text.c_str());
    std::string id = MediumInspection::userIdOf(text.c_str());
    if (carries != (strncasecmp(text.c_str(), "Key: ", 5) == 0)) __builtin_trap();
    if (!carries && !id.empty()) __builtin_trap();
    if (id.find(", ") != std::string::npos) __builtin_trap();
    if (!id.empty() && text.find(id) == std::string::npos) __builtin_trap();
    return 0;
}
