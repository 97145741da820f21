/*
 * Each helper builds its result from its arguments alone and shares no state, so calls need no
 * order and no lock.
 */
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

bool listHas(const std::string& list, const std::string& word) {
    if (word.empty()) return false;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find_first_of(" \t,", at);
        if (end == std::string::npos) end = list.size();
        // The length test rejects partial words, and empty pieces too: in "a, b" the blank after
        // the comma gives at = 2 and end = 2, a length no non-empty word has.
        if (end - at == word.size() && list.compare(at, end - at, word) == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace Text
