/*
 * Turns escaped command arguments into plain text inside the caller's buffer, and turns names into
 * printable escapes for the way back. decode() picks one of two in-place decoders by protocol; the
 * percent one parses hex with readHex() and writes through putCodePoint(). Writing never overtakes
 * reading, since no escape decodes to more bytes than it occupies. encodeName() builds a new text
 * and leaves its input alone.
 */
#include "protocol/ArgumentCoding.h"

#include <cstring>
#include <string>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads count hex digits at p; -1 when any is missing or invalid.
long readHex(const char* p, int count) {
    long v = 0;
    // The terminating zero is not a hex digit, so a cut-off escape such as "%4" gives -1 here
    // before anything past the end is read.
    for (int i = 0; i < count; i++) {
        int h = hexValue(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Appends the code point at out; returns the new end. The decoded text is
// never longer than its escape (%uXXXX is six bytes, UTF-8 at most three).
char* putCodePoint(char* out, long cp, bool utf8) {
    // A zero byte would end the text early, so %00 and %u0000 become "_".
    if (cp == 0) {
        *out++ = '_';
    } else if (cp < 128) {
        *out++ = static_cast<char>(cp);
    } else if (utf8) {
        // Four hex digits give at most 0xFFFF, so three bytes are enough: 0x20AC becomes E2 82 AC.
        if (cp < 2048) {
            *out++ = static_cast<char>(0xC0 | (cp >> 6));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out++ = static_cast<char>(0xE0 | (cp >> 12));
            *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    } else if (cp < 256) {
        *out++ = static_cast<char>(cp);
    } else {
        *out++ = '_';
    }
    return out;
}

void decodePercent(char* text, bool utf8) {
    const char* in = text;
    char* out = text;
    while (*in) {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        // "%" or "%u" at the very end ends the text there.
        if (in[1] == '\0') break;
        if (in[1] == 'u') {
            if (in[2] == '\0') break;
            long cp = readHex(in + 2, 4);
            if (cp >= 0) {
                out = putCodePoint(out, cp, utf8);
                in += 6;
            } else {
                // An invalid form drops the "u" and the first digit with the "%".
                *out++ = '_';
                in += 3;
            }
            continue;
        }
        long cp = readHex(in + 1, 2);
        if (cp >= 0) {
            out = putCodePoint(out, cp, utf8);
            in += 3;
        } else {
            *out++ = '_';
            in += 2;
        }
    }
    *out = '\0';
}

void decodeBackslash(char* text) {
    const char* in = text;
    char* out = text;
    while (*in) {
        if (*in != '\\') {
            *out++ = *in++;
            continue;
        }
        // A lone backslash at the end is dropped; otherwise "\_" gives a space and "\\" one
        // backslash.
        if (in[1] == '\0') break;
        *out++ = in[1] == '_' ? ' ' : in[1];
        in += 2;
    }
    *out = '\0';
}

}  // namespace

namespace ArgumentCoding {

void decode(char* text, int protocol, bool utf8) {
    if (text == nullptr) return;
    if (protocol >= 4)
        decodePercent(text, utf8);
    else
        decodeBackslash(text);
}

char* encodeName(const char* text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*p) {
        unsigned long cp;
        unsigned char c = p[0];
        // p[1] is read only after a lead byte and p[2] only after a valid p[1], so the terminating
        // zero stops the test in time. C3 A9 gives 0xE9, and E2 82 AC gives 0x20AC.
        if (c >= 0xC2 && c <= 0xDF && p[1] >= 0x80 && p[1] <= 0xBF) {
            cp = ((c & 0x1FUL) << 6) | (p[1] & 0x3FUL);
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF && p[1] >= (c == 0xE0 ? 0xA0 : 0x80) && p[1] <= 0xBF && p[2] >= 0x80 &&
                   p[2] <= 0xBF) {
            cp = ((c & 0x0FUL) << 12) | ((p[1] & 0x3FUL) << 6) | (p[2] & 0x3FUL);
            p += 3;
        } else {
            // A byte that starts no such sequence stands for its own value: a stray FF is written
            // as %FF.
            cp = c;
            p += 1;
        }
        if (cp >= 33 && cp <= 126 && cp != '%') {
            out += static_cast<char>(cp);
        } else if (cp > 255) {
            out += "%u";
            for (int shift = 12; shift >= 0; shift -= 4) out += digits[(cp >> shift) & 0xF];
        } else {
            out += '%';
            out += digits[(cp >> 4) & 0xF];
            out += digits[cp & 0xF];
        }
    }
    // The caller owns the array and releases it with delete[].
    char* result = new char[out.size() + 1];
    std::memcpy(result, out.c_str(), out.size() + 1);
    return result;
}

}  // namespace ArgumentCoding
