/*
 * Serves bytes, lines and integers from one buffer in which readPos to endPos marks the unread
 * part. The readers take from that range and call safeFill() only when it is empty; safeFill()
 * calls the virtual fill(), so a subclass changes the source without touching the readers. The
 * positions are shared by every reader, so calls of different kinds can be mixed and continue
 * where the last one stopped.
 */
#include "foundation/InputStream.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <typeinfo>
#include "foundation/Exception.h"

// A capacity of zero or less becomes 1, so that the buffer has room for at least one byte.
InputStream::InputStream(int fd_, int cap)
    : fd(fd_), buffer(new char[(size_t)(cap > 0 ? cap : 1)]), capacity(cap > 0 ? cap : 1) {}

InputStream::~InputStream() { delete[] buffer; }

int InputStream::readDescriptor(char* into, int count) {
    ssize_t n;
    do {
        n = ::read(fd, into, (size_t)count);
    } while (n < 0 && errno == EINTR);
    return (int)n;
}

int InputStream::fill() {
    if (readPos >= endPos) readPos = endPos = 0;
    if (endPos >= capacity) return 0;
    int n = readDescriptor(buffer + endPos, capacity - endPos);
    if (n > 0) endPos += n;
    return n;
}

int InputStream::safeFill() {
    try {
        return fill();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        // Only this exception type becomes -1. Others are thrown on as the raw pointer; release()
        // gives up ownership first, so the catcher receives a live object.
        if (dynamic_cast<ConnectionEndedException*>(e.get()) != nullptr) return -1;
        throw e.release();
    }
}

int InputStream::read() {
    if (readPos >= endPos) {
        if (safeFill() < 1) return -1;
        if (readPos >= endPos) return -1;
    }
    // The cast keeps byte 0xFF as 255, distinct from the -1 that reports the end.
    return (unsigned char)buffer[readPos++];
}

int InputStream::read(char* bytes, int offset, int count) {
    if (bytes == nullptr || count <= 0) return 0;
    // A request at least as large as the buffer, with nothing buffered, goes
    // straight from the descriptor into the caller's memory (uploads move
    // through here piece by piece). Only this class reads a plain descriptor;
    // subclasses get their bytes through fill().
    if (readPos >= endPos && count >= capacity && typeid(*this) == typeid(InputStream)) {
        readPos = endPos = 0;
        return readDescriptor(bytes + offset, count);
    }
    if (readPos >= endPos) {
        int r = safeFill();
        if (r < 1) return r;
        if (readPos >= endPos) return 0;
    }
    int n = endPos - readPos;
    if (n > count) n = count;
    memcpy(bytes + offset, buffer + readPos, (size_t)n);
    readPos += n;
    return n;
}

long InputStream::skip(long n) {
    long skipped = 0;
    while (skipped < n) {
        if (readPos >= endPos) {
            // The second test stops the loop when a fill reports bytes but leaves none readable.
            if (safeFill() < 1 || readPos >= endPos) break;
        }
        long k = endPos - readPos;
        if (k > n - skipped) k = n - skipped;
        readPos += (int)k;
        skipped += k;
    }
    return skipped;
}

char* InputStream::readLine(char* line, int size) {
    if (line == nullptr || size < 1) return nullptr;
    int n = 0;
    bool any = false;
    while (n < size - 1) {
        int c = read();
        if (c < 0) break;
        any = true;
        if (c == '\n') break;
        line[n++] = (char)c;
    }
    line[n] = 0;
    // An empty line returns "" because its line feed set any; null means nothing was read, or that
    // size is 1.
    return any || n > 0 ? line : nullptr;
}

int32_t InputStream::readInt32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int c = read();
        if (c < 0) throw new Exception("Unexpected end of input stream");
        // Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
        v |= (uint32_t)c << (8 * i);
    }
    return (int32_t)v;
}

BufferInputStream::BufferInputStream(int cap) : InputStream(-1, cap) {}

BufferInputStream::BufferInputStream(const char* bytes, int count) : InputStream(-1, count) {
    if (bytes != nullptr && count > 0) {
        memcpy(buffer, bytes, (size_t)count);
        endPos = count;
    }
}

int BufferInputStream::fill() {
    // Unread bytes are left in place; after that the full capacity counts as readable, however few
    // bytes the owner wrote.
    if (readPos < endPos) return endPos - readPos;
    readPos = 0;
    endPos = capacity;
    return capacity;
}
