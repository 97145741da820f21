#pragma once
// Percent encoding of command arguments and of names the server sends.
#include <cstdint>
#include <string>
#include <string_view>

namespace discloom {

// The server's own name encoding: well-formed two- and three-byte UTF-8
// sequences count as one character, any other byte of 128 or more as a
// character of its own value; characters outside '!'..'~' and '%' become
// %XX (or %uXXXX above 255).
std::string encodeName(std::string_view text);

// Encodes one command argument. Like encodeName, but refuses what the server
// cannot take: an empty argument (it would vanish when the line is split)
// and characters beyond U+FFFF (the server only knows %uXXXX).
std::string encodeArgument(std::string_view text);

// Encodes a password or account name so the server receives its exact
// bytes: only blanks, control characters and '%' are escaped, bytes of 128
// and more go as they are (the percent form of those would be turned into
// UTF-8 or Latin-1 depending on the server's mkisofs).
std::string encodeExactBytes(std::string_view text);

// Decodes a name sent by the server back to UTF-8. Malformed escapes throw
// ProtocolError.
std::string decodeName(std::string_view text);

// Appends the UTF-8 form of a code point (up to U+FFFF).
void appendUtf8(std::string& out, std::uint32_t codePoint);

}  // namespace discloom
