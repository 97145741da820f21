/*
 * Converts booleans to words and back; parse accepts both words that toString produces, so a value
 * survives the round trip.
 */
#include "foundation/Boolean.h"

#include <strings.h>
#include <cstring>
#include <string>
#include "foundation/Exception.h"

bool Boolean::instanceOf(const char* className) const {
    return className != nullptr && (strcmp(className, "Boolean") == 0 || strcmp(className, "Object") == 0);
}

String* Boolean::toString() const { return new String(value ? "true" : "false"); }

bool Boolean::parse(const char* text) {
    if (text == nullptr) throw new Exception("invalid boolean");
    const char* begin = text;
    const char* end = text + strlen(text);
    while (begin < end && (*begin == ' ' || *begin == '\t')) begin++;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) end--;
    // The copy ends the trimmed range with a zero byte for strcasecmp: " On " becomes "On" and
    // gives true, while a text of blanks becomes empty, matches no word and throws.
    std::string word(begin, end);
    const char* w = word.c_str();
    if (strcasecmp(w, "1") == 0 || strcasecmp(w, "on") == 0 || strcasecmp(w, "true") == 0) return true;
    if (strcasecmp(w, "0") == 0 || strcasecmp(w, "off") == 0 || strcasecmp(w, "false") == 0) return false;
    throw new Exception("invalid boolean");
}
