#pragma once
// Message lines and the raw bytes between them, collected so that a stream
// of many small pieces (the image download: a status line before every
// sector) goes to the client in a few big writes instead of two per sector.
// The bytes are exactly those that sendStatus, postLine and a direct socket
// write would have sent one by one, in the same order.
#include <cstddef>
#include <memory>
#include <string>

class JobReporter;

class LineBatch {
public:
    // protocol: the client's protocol level (5 puts the writer into status lines).
    LineBatch(JobReporter& reporter, int protocol);
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    // A job status line as sendStatus sends it: the code, the writer part of
    // protocol 5, a blank and the text up to its first newline; postLine's
    // rules decide whether it goes out, with which prefix, and what is logged.
    void status(int code, const char* text, size_t length, int level);
    // The status line "code text number" (the sector lines), at level 10.
    void numberedStatus(int code, const char* text, long long number);
    // Bytes that follow the lines as they are (a sector of the image).
    void raw(const void* bytes, size_t count);

    size_t size() const { return used; }
    void reserve(size_t bytes);
    // Sends what is held with one write under the send lock and empties the
    // batch; false when the connection did not take all of it.
    bool flush();

private:
    // postLine's decision and prefixes for the calling thread, worked out
    // once per batch instead of once per line.
    void begin();
    void appendLine(int code, const char* text, size_t length);
    void put(const char* bytes, size_t count);
    void put(const std::string& text) { put(text.data(), text.size()); }
    void put(char c) { put(&c, 1); }

    // The batch on a page boundary: the system copies an aligned buffer into
    // the socket much faster than one a few bytes off.
    struct AlignedFree {
        void operator()(char* p) const;
    };
    JobReporter& reporter;
    int protocol;
    std::unique_ptr<char, AlignedFree> buffer;
    size_t used = 0;
    size_t capacity = 0;
    std::string linePrefix;    // "W2 " for a worker of a multi-writer burn
    std::string statusWriter;  // " W1" in status lines of protocol 5
    bool drop = false;
    bool started = false;
};
