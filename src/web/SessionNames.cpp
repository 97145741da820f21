#include "web/SessionNames.h"

#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"

std::string freshSessionName(const char* prefix, size_t randomBytes) {
    std::vector<unsigned char> bytes(randomBytes);
    try {
        Config::randomBytes(bytes.data(), bytes.size());
    } catch (Exception* raw) {
        delete raw;
        throw new Exception("cannot make a session name");
    }
    static const char digits[] = "0123456789abcdef";
    std::string name = prefix;
    for (unsigned char b : bytes) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name;
}
