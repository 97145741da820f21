/*
 * Builds a JSON object as text, one member at a time. Each add overload writes the key through key
 * and then appends its value to body_, while jsonString does the quoting for keys and string
 * values alike. Keys are not compared, so adding one twice yields it twice.
 */
#include "ui/Json.h"

#include <cmath>
#include <cstdio>

namespace discloom {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the range tests
        // below.
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else if (c >= 0x80) {
                // Keep valid UTF-8; a stray byte becomes U+FFFD so the output
                // stays valid JSON.
                int len = (c >= 0xC2 && c <= 0xDF)   ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
                // Tested before the loop, so a sequence cut off at the end of the text is not read
                // past it.
                bool ok = len > 0 && i + len <= text.size();
                for (int k = 1; ok && k < len; ++k) {
                    auto d = static_cast<unsigned char>(text[i + k]);
                    ok = d >= 0x80 && d <= 0xBF;
                }
                if (ok) {
                    out.append(text, i, len);
                    // The loop's own ++i accounts for the last byte: for C3 A9, i moves by one
                    // here.
                    i += len - 1;
                } else {
                    out += "\xEF\xBF\xBD";
                }
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void JsonObject::key(const std::string& k) {
    if (!body_.empty()) body_ += ",";
    body_ += jsonString(k) + ":";
}

JsonObject& JsonObject::add(const std::string& k, const std::string& value) {
    key(k);
    body_ += jsonString(value);
    return *this;
}

JsonObject& JsonObject::add(const std::string& k, long long value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(const std::string& k, double value) {
    key(k);
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) {
        body_ += "null";
        return *this;
    }
    char buf[64];
    // Six significant digits are kept, so 1234567.0 is written as 1.23457e+06.
    std::snprintf(buf, sizeof buf, "%.6g", value);
    body_ += buf;
    return *this;
}

JsonObject& JsonObject::add(const std::string& k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

}  // namespace discloom
