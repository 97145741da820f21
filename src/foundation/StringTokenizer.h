#pragma once

#include <memory>
#include <vector>
// Splits a text into tokens separated by any of a set of delimiter bytes.

class StringTokenizer {
public:
    // Default delimiters: space, tab, line feed, carriage return, form feed.
    explicit StringTokenizer(const char* text);
    ~StringTokenizer();
    StringTokenizer(const StringTokenizer&) = delete;
    StringTokenizer& operator=(const StringTokenizer&) = delete;

    // A non-empty delimiters argument replaces the delimiter set; an empty one
    // keeps it. Returns the next token (valid while the tokenizer lives), or
    // throws a NoSuchElementException pointer when only delimiters remain.
    const char* nextToken(const char* delimiters = "");
    // True when a token remains for the current delimiter set.
    bool hasMoreTokens() const;
    // The unread rest of the text from the current position (not skipping
    // delimiters); valid while the tokenizer lives.
    const char* rest() const { return text + position; }

private:
    char* text;
    char* work;
    char* delimiters;
    int position = 0;
    int textLength;
    // Tokens whose first byte the end mark of the previous token overwrote
    // (after the delimiter set changed) are kept here instead.
    std::vector<std::unique_ptr<char[]>> copies;
};
