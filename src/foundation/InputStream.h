#pragma once
// Buffered reader over a descriptor (not owned). Subclasses replace fill()
// to read from elsewhere (memory, an SSL connection).

#include <cstdint>

class InputStream {
public:
    InputStream(int fd, int capacity);
    virtual ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Refills the buffer: when everything is consumed both positions go back
    // to 0, then one read() of the descriptor fills the free part. Returns the
    // read() result (bytes added, 0 at the end, negative on error).
    virtual int fill();

    // Next byte 0..255, or -1 at the end of the stream.
    int read();
    // Up to count buffered bytes (filling once when empty); 0 at the end of
    // the stream, or the negative result of fill(). A plain stream asked for
    // at least its capacity while empty reads once straight into bytes.
    int read(char* bytes, int offset, int count);
    // Skips n bytes; fewer at the end of the stream.
    long skip(long n);
    // Up to size-1 bytes, stopping after a line feed (not stored); NUL
    // terminated; null when the stream ended before the first byte.
    char* readLine(char* line, int size);
    // Four bytes, least significant first; throws an Exception pointer
    // "Unexpected end of input stream" when the stream ends first.
    int32_t readInt32();

    int getFd() const { return fd; }
    int available() const { return endPos - readPos; }

protected:
    // fill() guarded for the readers: an SSL connection failure thrown by
    // fill counts as the end of the stream.
    int safeFill();
    // One read() of the descriptor into `into`, again after a signal.
    int readDescriptor(char* into, int count);

    int fd;
    char* buffer;
    int capacity;
    int readPos = 0;
    int endPos = 0;
};

// An input stream over memory: fill() makes the whole buffer readable again
// once everything is consumed. The owner rewrites the buffer before each refill.
class BufferInputStream : public InputStream {
public:
    explicit BufferInputStream(int capacity);
    // A stream whose buffer starts with a copy of bytes (count of them), all readable.
    BufferInputStream(const char* bytes, int count);
    int fill() override;
    char* getBuffer() { return buffer; }
    int getCapacity() const { return capacity; }
};
