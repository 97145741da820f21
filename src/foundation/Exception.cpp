/*
 * Fills an exception's message and help, either from a printf-style format or from temporary
 * strings that the constructors consume.
 */
#include "foundation/Exception.h"

#include <cstdarg>
#include <cstdio>

void Exception::formatMessage(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format == nullptr ? "<null>" : format, args);
    va_end(args);
    message.set(text);
}

Exception::Exception(const char* text) : message(text) {}

Exception::Exception(String* tmpMessage) {
    if (tmpMessage != nullptr) message.assign(tmpMessage);
    // Released only after assign has read it; the caller must not use the pointer afterwards.
    String::free(tmpMessage);
}

Exception::Exception(String* tmpMessage, String* tmpHelp) {
    if (tmpMessage != nullptr) message.assign(tmpMessage);
    if (tmpHelp != nullptr) help.assign(tmpHelp);
    String::free(tmpMessage);
    String::free(tmpHelp);
}
