#include "foundation/StringTokenizer.h"

#include <cstring>
#include "foundation/Exception.h"

namespace {

char* copyOf(const char* text) {
    size_t n = strlen(text);
    char* c = new char[n + 1];
    memcpy(c, text, n + 1);
    return c;
}

}  // namespace

StringTokenizer::StringTokenizer(const char* input) {
    if (input == nullptr) input = "";
    textLength = (int)strlen(input);
    text = copyOf(input);
    work = copyOf(input);
    delimiters = copyOf(" \t\n\r\f");
}

StringTokenizer::~StringTokenizer() {
    delete[] text;
    delete[] work;
    delete[] delimiters;
}

const char* StringTokenizer::nextToken(const char* delims) {
    if (delims != nullptr && delims[0] != 0) {
        char* fresh = copyOf(delims);
        delete[] delimiters;
        delimiters = fresh;
    }
    // The scan reads the untouched copy; token ends are written into work.
    while (position < textLength && strchr(delimiters, text[position]) != nullptr) position++;
    if (position >= textLength) throw new NoSuchElementException();
    int start = position;
    while (position < textLength && strchr(delimiters, text[position]) == nullptr) position++;
    if (work[start] == 0) {
        // A delimiter no longer in the set began this token, and the previous
        // token's end mark sits on it: hand out a separate copy.
        int n = position - start;
        std::unique_ptr<char[]> copy(new char[(size_t)n + 1]);
        memcpy(copy.get(), text + start, (size_t)n);
        copy[(size_t)n] = 0;
        copies.push_back(std::move(copy));
        return copies.back().get();
    }
    work[position] = 0;
    return work + start;
}

bool StringTokenizer::hasMoreTokens() const {
    for (int i = position; i < textLength; i++) {
        if (strchr(delimiters, text[i]) == nullptr) return true;
    }
    return false;
}
