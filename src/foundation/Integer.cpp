/*
 * Boxes an int as an Object and parses decimal or on/off text into one.
 */
#include "foundation/Integer.h"

#include <cstring>
#include "foundation/Exception.h"

bool Integer::instanceOf(const char* className) const {
    return className != nullptr && (strcmp(className, "Integer") == 0 || strcmp(className, "Object") == 0);
}

String* Integer::toString() const { return String::valueOf(value); }

int Integer::parse(const char* text) {
    if (text == nullptr) throw new Exception(String::tmp->append("invalid integer <")->append(text)->append(">"));
    const char* p = text;
    while (*p == ' ') p++;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    // No range check: the value wraps modulo 2^32, computed unsigned so that
    // overflow stays well defined.
    unsigned int value = 0;
    for (; *p != 0; p++) {
        if (*p >= '0' && *p <= '9') {
            // "4294967297" is 2^32 + 1 and wraps to 1.
            value = value * 10u + (unsigned int)(*p - '0');
            continue;
        }
        // Two letters decide, and what follows them is not looked at. Reading p[1] stays inside
        // the text because *p is not the terminator.
        if (*p == 'o' && p[1] == 'n') return 1;
        if (*p == 'o' && p[1] == 'f') return 0;
        throw new Exception(String::tmp->append("invalid integer <")->append(text)->append(">"));
    }
    // For "-5" the unsigned result 4294967291 converts to -5.
    if (negative) value = 0u - value;
    return (int)value;
}
