/*
 * Decodes a form body in one pass over a byte source, turning field separators and line ends into
 * newlines and %XX into single characters, with the string overload feeding the same loop from
 * memory.
 */
#include "web/FormDecoder.h"

namespace {

int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void plain(int c, std::string& out) {
    if (c == '&')
        out += '\n';
    else if (c == '+')
        out += ' ';
    else
        out += (char)c;
}

}  // namespace

bool FormDecoder::decode(const std::function<int()>& readByte, int length, Rule rule, std::string& out) {
    // Counts the bytes still to be taken from readByte; a byte held in pending has already been
    // counted, hence the loop's second condition.
    int left = length < 0 ? 0 : length;
    int pending = -1;  // a byte read ahead after a carriage return
    auto next = [&]() -> int {
        if (pending >= 0) {
            int c = pending;
            pending = -1;
            return c;
        }
        left--;
        return readByte();
    };
    while (left > 0 || pending >= 0) {
        int c = next();
        if (c < 0) return false;
        if (c == '\r') {
            // A carriage return ends a line; with a line feed after it, that
            // pair is one line end.
            out += '\n';
            if (left > 0) {
                int d = next();
                if (d < 0) return false;
                // The byte belongs to the next round: "\r\r\n" must give two line ends, not one.
                if (d != '\n') pending = d;
            }
            continue;
        }
        // With fewer than two bytes left, the percent sign is kept as a plain character.
        if (c == '%' && left >= 2) {
            int h = next(), l = next();
            if (h < 0 || l < 0) return false;
            int hv = hexValue(h), lv = hexValue(l);
            // Bad digits and values from 0x80 up become '_': "%zz" and "%E4" (228) both do.
            int v = (hv < 0 || lv < 0) ? '_' : hv * 16 + lv;
            if (v >= 0x80) v = '_';
            if (rule == WEB_START) {
                if (v != '\r') plain(v, out);
            } else {
                out += (char)v;
            }
            continue;
        }
        plain(c, out);
    }
    return true;
}

bool FormDecoder::decode(const std::string& body, Rule rule, std::string& out) {
    size_t at = 0;
    // The cast keeps a byte 0xFF from reading as -1, the end mark.
    return decode([&]() -> int { return at < body.size() ? (unsigned char)body[at++] : -1; }, (int)body.size(), rule,
                  out);
}
