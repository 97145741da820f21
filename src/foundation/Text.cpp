#include "foundation/Text.h"

namespace Text {

std::string withoutTrailingSlash(const char* path) {
    std::string p(path ? path : "");
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string escapeHTML(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '@': out += "&#64;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace Text
