/*
 * Builds spool session names from a prefix and two hex digits for each random byte, and recognises
 * the anonymous kind. The check looks at the form alone, so a true result does not mean that such
 * a session exists.
 */
#include "web/SessionNames.h"

#include <cctype>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"

std::string freshSessionName(const char* prefix, size_t randomBytes) {
    std::vector<unsigned char> bytes(randomBytes);
    try {
        Config::randomBytes(bytes.data(), bytes.size());
    } catch (Exception* raw) {
        // The Exception comes as a pointer, so it is freed here before a general one takes its
        // place.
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

namespace {
constexpr const char* kAnonymousPrefix = "anon";
constexpr size_t kAnonymousRandomBytes = 16;
}  // namespace

std::string freshAnonymousSessionName() { return freshSessionName(kAnonymousPrefix, kAnonymousRandomBytes); }

bool isAnonymousSessionName(const std::string& name) {
    size_t prefix = std::char_traits<char>::length(kAnonymousPrefix);
    // With "anon" and 16 bytes a name has 4 + 32 = 36 characters.
    if (name.size() != prefix + 2 * kAnonymousRandomBytes || name.compare(0, prefix, kAnonymousPrefix) != 0)
        return false;
    for (size_t i = prefix; i < name.size(); i++)
        if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}
