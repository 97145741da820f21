#pragma once
// Buffered reader on a descriptor (not owned) that can step back to a mark.

class MarkableInputStream {
public:
    MarkableInputStream(int fd, int capacity);
    ~MarkableInputStream();
    MarkableInputStream(const MarkableInputStream&) = delete;
    MarkableInputStream& operator=(const MarkableInputStream&) = delete;

    // Next byte 0..255, or -1 at the end of the stream.
    int read();
    // Remembers the position; reset() can return to it while at most
    // readLimit bytes have been read since.
    void mark(int readLimit);
    // Back to the mark when allowed, otherwise the mark is dropped. Returns
    // the distance between the position and the mark, 0 without a mark.
    int reset();

    // Up to max bytes into to: what the buffer holds first, else one read
    // of the descriptor (straight into to when the buffer is empty). The
    // number of bytes, 0 at the end of the stream, -1 on an error (errno).
    // Drops the mark.
    long readSome(char* to, long max);

    int getFd() const { return fd; }
    int available() const { return limit - pos; }

private:
    int fd;
    char* data;
    int capacity;
    int limit = 0;
    int pos = 0;
    int markPos = -1;
    int markLimit = 0;
};
