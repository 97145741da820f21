/*
 * Splits descriptor output into lines using two areas: input holds raw bytes not yet consumed,
 * line holds the text handed out. readLine() reads until scan finds a line end, the area is full
 * or the output ends, then copies the text and moves the remaining bytes to the front.
 */
#include "foundation/LineReader.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "foundation/Exception.h"

namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r' || c == '\b'; }

}  // namespace

LineReader::LineReader(int fd_) : fd(fd_) {
    input[0] = 0;
    line[0] = 0;
}

bool LineReader::hasLine() const {
    if (length >= AREA) return true;
    for (int i = 0; i < length; i++) {
        if (isLineEnd(input[i])) return true;
    }
    return false;
}

char* LineReader::readLine(int timeoutSeconds) {
    while (scan < length && !isLineEnd(input[scan])) scan++;
    // scan and input survive a timeout exception, so the next call resumes with the bytes already
    // held.
    while (scan >= length && length < AREA && !atEnd) {
        if (timeoutSeconds > 0) {
            struct pollfd p = {fd, POLLIN, 0};
            long long waitMs = (long long)timeoutSeconds * 1000;
            int r;
            do {
                r = poll(&p, 1, waitMs > 0x7fffffff ? 0x7fffffff : (int)waitMs);
            } while (r < 0 && errno == EINTR);
            if (r == 0) throw new TimeoutException();
        }
        ssize_t n;
        do {
            n = ::read(fd, input + length, (size_t)(AREA - length));
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            atEnd = 1;  // end of output, or an error that ends it
        else
            length += (int)n;
        while (scan < length && !isLineEnd(input[scan])) scan++;
    }
    if (length == 0) return nullptr;

    // Bytes that would not fit in the line area are dropped.
    int take = scan;
    if (take > AREA - lineLength) take = AREA - lineLength;
    if (take > 0) memcpy(line + lineLength, input, (size_t)take);
    line[lineLength + take] = 0;

    int consumed = scan;
    if (scan < length && input[scan] == '\b') {
        // Each backspace takes one character off the kept length. "50%" with three backspaces
        // returns "50%" and leaves lineLength 0, so the next text overwrites it; with one
        // backspace, "50" stays as the prefix.
        int newLength = lineLength + take;
        while (consumed < length && input[consumed] == '\b') {
            if (newLength > 0) newLength--;
            consumed++;
        }
        lineLength = newLength;
    } else {
        lineLength = 0;
        if (scan < length) {
            consumed++;  // the line end
            // Takes "\r\n" as a single line end when both bytes are already held.
            if (consumed < length && input[consumed] == '\n') consumed++;
        }
    }
    memmove(input, input + consumed, (size_t)(length - consumed));
    length -= consumed;
    scan = 0;
    return line;
}
