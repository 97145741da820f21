#pragma once
// Small text helpers shared by every layer.
#include <cstring>
#include <string>

namespace Text {

inline bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }
inline bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The path without the slashes at its end; "/" stays "/", null becomes "".
std::string withoutTrailingSlash(const char* path);

// The text with &, <, >, " and @ written as HTML entities.
std::string escapeHTML(const std::string& text);

// Whether word is one of the words of list (blanks, tabs or commas between
// them), compared whole and exactly; an empty word never is.
bool listHas(const std::string& list, const std::string& word);

}  // namespace Text
