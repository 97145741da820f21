#pragma once
// Writes to its own duplicate of a descriptor, or to a borrowed one; every
// wait for the peer is limited to 60 seconds.

class String;
class StringBuffer;

class PrintWriter {
public:
    static constexpr int WRITE_TIMEOUT = 60;  // seconds per wait

    // Duplicates fd (close-on-exec); failure throws an Exception pointer.
    explicit PrintWriter(int fd);
    // Writes to fd itself, which its owner keeps open and closes: a
    // connection then costs one descriptor, not two.
    struct Borrowed {};
    PrintWriter(int fd, Borrowed);
    // Takes over tmp's descriptor and deletes tmp.
    explicit PrintWriter(PrintWriter* tmp);
    ~PrintWriter();
    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;

    void print(const char* text);
    void print(const String* s);  // s is not consumed
    void print(const StringBuffer* b);
    // Writes count bytes from bytes+offset. Throws an Exception pointer
    // "timeout" when the peer takes nothing for 60 seconds; other write
    // errors end the call silently (after a "PrintWriter::write" debug line).
    void write(const char* bytes, int offset, int count);
    void flush() {}
    void close();

    int getFd() const { return fd; }

    // Seam for tests: the per-wait limit in milliseconds (default 60 s).
    static void setTimeoutMillis(int ms);
    static int getTimeoutMillis();

private:
    int fd;
    bool owned = true;
};
