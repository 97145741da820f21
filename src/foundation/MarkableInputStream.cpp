/*
 * Serves single bytes from a heap buffer that is refilled from the descriptor when pos reaches
 * limit. Bytes from pos to limit are still unread, and bytes from markPos to pos are kept so that
 * reset can replay them; markPos -1 means no mark. readSome drops the mark and serves bulk reads.
 */
#include "foundation/MarkableInputStream.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

MarkableInputStream::MarkableInputStream(int fd_, int cap)
    : fd(fd_), data(new char[(size_t)(cap > 0 ? cap : 1)]), capacity(cap > 0 ? cap : 1) {}

MarkableInputStream::~MarkableInputStream() { delete[] data; }

int MarkableInputStream::read() {
    if (pos < limit) return (unsigned char)data[pos++];
    if (markPos < 0 || pos - markPos > markLimit) {
        limit = pos = 0;
        markPos = -1;
    } else if (markPos > 0) {
        // Slides the marked bytes to the front to make room behind them: markPos 100 with pos and
        // limit 1024 becomes markPos 0 with pos and limit 924.
        memmove(data, data + markPos, (size_t)(limit - markPos));
        limit -= markPos;
        pos -= markPos;
        markPos = 0;
    }
    if (limit >= capacity) {
        // The marked bytes fill the buffer: give up the mark rather than stall.
        limit = pos = 0;
        markPos = -1;
    }
    ssize_t n;
    do {
        n = ::read(fd, data + limit, (size_t)(capacity - limit));
    } while (n < 0 && errno == EINTR);
    if (n < 1) return -1;
    limit += (int)n;
    return (unsigned char)data[pos++];
}

void MarkableInputStream::mark(int readLimit) {
    if (readLimit < 0) readLimit = 0;
    long long want = (long long)readLimit + 1024;
    if (want > 0x7fffffff) want = 0x7fffffff;
    if (capacity < want) {
        char* fresh = new char[(size_t)want];
        // Copies from index 0, not from pos, so pos, limit and markPos stay valid in the larger
        // array.
        if (limit > 0) memcpy(fresh, data, (size_t)limit);
        delete[] data;
        data = fresh;
        capacity = (int)want;
    }
    markPos = pos;
    markLimit = readLimit;
}

int MarkableInputStream::reset() {
    if (markPos < 0) return 0;
    int distance = pos - markPos;
    if (distance <= markLimit)
        pos = markPos;
    else
        markPos = -1;
    return distance;
}

long MarkableInputStream::readSome(char* to, long max) {
    markPos = -1;
    if (max <= 0) return 0;
    if (pos < limit) {
        long n = limit - pos < max ? limit - pos : max;
        memcpy(to, data + pos, (size_t)n);
        pos += (int)n;
        return n;
    }
    limit = pos = 0;
    ssize_t n;
    do {
        n = ::read(fd, to, (size_t)max);
    } while (n < 0 && errno == EINTR);
    return (long)n;
}
