/*
 * Converts names between UTF-8 and the escaped form used on the server's lines: "%XX" for values
 * up to 255 and "%uXXXX" above. encodeArgument checks its text and leaves the work to encodeName,
 * which reads characters with nextChar and writes them with appendEncoded. encodeExactBytes works
 * on single bytes instead, without reading characters. decodeName goes the other way and rebuilds
 * UTF-8 through appendUtf8. printable serves messages only, and its result is not meant to be
 * decoded.
 */
#include "protocol/Encoding.h"

#include "protocol/Errors.h"

#include <cstdio>

namespace discloom {

std::string printable(const std::string& text, std::size_t max) {
    std::string out;
    for (unsigned char c : text) {
        // Tested before each byte, so the result can exceed max by the rest of a four-character
        // escape and by the dots. Bytes from 128 up pass unchanged, which may cut a UTF-8
        // character at the limit.
        if (out.size() >= max) {
            out += "...";
            break;
        }
        if (c < 32 || c == 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

bool isCont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Reads one character at pos as the server's encoder does; sets len.
std::uint32_t nextChar(std::string_view s, std::size_t pos, std::size_t& len) {
    auto c = static_cast<unsigned char>(s[pos]);
    std::size_t left = s.size() - pos;
    // Lead bytes C0 and C1 are left out because they could only begin overlong forms. C3 A9 gives
    // (3 << 6) | 29 hex, which is E9.
    if (c >= 0xC2 && c <= 0xDF && left >= 2 && isCont(static_cast<unsigned char>(s[pos + 1]))) {
        len = 2;
        return ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[pos + 1]) & 0x3Fu);
    }
    if (c >= 0xE0 && c <= 0xEF && left >= 3) {
        auto c1 = static_cast<unsigned char>(s[pos + 1]);
        auto c2 = static_cast<unsigned char>(s[pos + 2]);
        // After E0, a second byte below A0 would be an overlong form of a shorter character. E2 82
        // AC passes and gives 20AC.
        bool ok = isCont(c1) && isCont(c2) && (c != 0xE0 || c1 >= 0xA0);
        if (ok) {
            len = 3;
            return ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
        }
    }
    // A byte that starts no accepted sequence stands for itself, so a stray FF becomes the value
    // 255. The length of 1 keeps the callers moving forward.
    len = 1;
    return c;
}

// encodeArgument asks this first, because nextChar would take such a sequence as four separate
// one-byte characters.
bool isFourByteSequence(std::string_view s, std::size_t pos) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0xF0 || c > 0xF4 || s.size() - pos < 4) return false;
    return isCont(static_cast<unsigned char>(s[pos + 1])) && isCont(static_cast<unsigned char>(s[pos + 2])) &&
           isCont(static_cast<unsigned char>(s[pos + 3]));
}

void appendEncoded(std::string& out, std::uint32_t ch) {
    char buf[16];
    // The value 20AC becomes "%u20AC", E9 becomes "%E9" and a blank "%20". The percent sign is
    // escaped too, as "%25", so that a reader can tell it from the start of an escape.
    if (ch > 255) {
        std::snprintf(buf, sizeof buf, "%%u%04X", static_cast<unsigned>(ch));
        out += buf;
    } else if (ch < 33 || ch > 126 || ch == '%') {
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(ch));
        out += buf;
    } else {
        out += static_cast<char>(ch);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Writes at most three bytes, enough for values up to FFFF; decodeName reads no more than four hex
// digits and replaces surrogates before calling. 20AC becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | ((cp >> 12) & 0x0F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Refuses nothing: empty text stays empty and a NUL becomes "%00", which decodeName would reject.
// The checks are in encodeArgument.
std::string encodeName(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = 1;
        std::uint32_t ch = nextChar(text, pos, len);
        appendEncoded(out, ch);
        pos += len;
    }
    return out;
}

std::string encodeArgument(std::string_view text) {
    // An empty argument would leave nothing between two blanks on the command line.
    if (text.empty()) throw UsageError("an empty argument cannot be sent to the server");
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (isFourByteSequence(text, pos))
            throw UsageError("\"" + printable(std::string(text)) +
                             "\" holds a character the server cannot store (beyond U+FFFF)");
        if (text[pos] == '\0') throw UsageError("an argument contains a NUL byte");
    }
    return encodeName(text);
}

std::string encodeExactBytes(std::string_view text) {
    if (text.empty()) throw UsageError("an empty argument cannot be sent to the server");
    std::string out;
    for (unsigned char c : text) {
        if (c == '\0') throw UsageError("an argument contains a NUL byte");
        // Bytes from 128 up stay raw here: C3 A9 is sent as those two bytes, where encodeArgument
        // would send "%E9".
        if (c <= ' ' || c == 127 || c == '%') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string decodeName(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            auto u = static_cast<unsigned char>(c);
            if (u < 33 || u == 127)
                throw ProtocolError("name from the server holds a raw control or blank character: \"" +
                                    printable(std::string(text)) + "\"");
            out += c;
            continue;
        }
        std::uint32_t cp = 0;
        std::size_t digits = 2;
        std::size_t start = i + 1;
        // "u" is no hex digit, so it cannot be mistaken for the start of a two-digit escape.
        if (start < text.size() && (text[start] == 'u' || text[start] == 'U')) {
            digits = 4;
            ++start;
        }
        // Has to come before the digit loop, which reads text[start + k] without a further bounds
        // test.
        if (start + digits > text.size())
            throw ProtocolError("name from the server ends inside an escape: \"" + printable(std::string(text)) + "\"");
        for (std::size_t k = 0; k < digits; ++k) {
            int v = hexValue(text[start + k]);
            if (v < 0)
                throw ProtocolError("name from the server holds an invalid escape: \"" + printable(std::string(text)) +
                                    "\"");
            cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        if (cp == 0)
            throw ProtocolError("name from the server holds an escaped NUL: \"" + printable(std::string(text)) + "\"");
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
        appendUtf8(out, cp);
        // Leaves i on the last digit, and the loop's own step moves past it. In "%41b" the escape
        // ends with i at 2, and the next round reads the "b" at 3.
        i = start + digits - 1;
    }
    return out;
}

}  // namespace discloom
