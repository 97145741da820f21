#pragma once

#include <functional>
#include <string>

// Turns a form-encoded request body into one line per field (name=value).
class FormDecoder {
public:
    enum Rule {
        // Decoded %XX values are kept as they are.
        CONFIG_FORM,
        // Decoded values count as plain bytes: '&' ends a field, '+' is a
        // blank, a carriage return is dropped.
        WEB_START,
    };

    // Reads exactly length bytes with readByte (which gives -1 when the
    // body ends early) and appends the decoded text to out. Returns false
    // when the body ended before length bytes.
    static bool decode(const std::function<int()>& readByte, int length, Rule rule, std::string& out);
    static bool decode(const std::string& body, Rule rule, std::string& out);
};
