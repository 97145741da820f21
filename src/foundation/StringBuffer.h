#pragma once
// Growable character buffer: one 32-bit slot per character (bytes are kept
// sign-extended, so 0x80..0xFF are negative), grown by a fixed increment.

#include <atomic>
#include <cstdint>

class Log;

class StringBuffer {
public:
    StringBuffer();  // capacity 0, increment 16
    StringBuffer(int capacity, int increment);
    explicit StringBuffer(const char* text);  // capacity = strlen, increment 16; null gives "<null>"
    // Copies the characters of s; when consume is set and s is not null, s is
    // deleted afterwards (the sentinel String::tmp is never deleted).
    StringBuffer(class String* s, bool consume);
    StringBuffer(const StringBuffer& other);
    StringBuffer& operator=(const StringBuffer& other);
    ~StringBuffer();

    // Takes over other's array, length, capacity and increment, then deletes other.
    void adopt(StringBuffer* other);

    int length() const { return len; }
    int getCapacity() const { return capacity; }
    int getIncrement() const { return increment; }

    // Out-of-range indexes throw an Exception pointer (message names the
    // operation, the index and the length).
    char charAt(int i) const;
    void setCharAt(int i, char c);

    // index runs from 0 to length(); anything else throws.
    void insert(int index, char c);
    void insert(int index, int v);
    void insert(int index, long v);
    void insert(int index, long long v);
    void insert(int index, const char* text);
    void insert(int index, const char* text, int offset, int count);

    // Convenience: insert at the end.
    void append(char c) { insert(len, c); }
    void append(const char* text) { insert(len, text); }
    void append(const char* text, int count) { insert(len, text, 0, count); }
    void append(int v) { insert(len, v); }
    void append(long v) { insert(len, v); }
    void append(long long v) { insert(len, v); }
    void append(const StringBuffer* other);  // other may be this buffer

    // Removes the characters start to end-1 ("delete" is a keyword in C++).
    // end beyond the length is clipped; start < 0 or start > end throws.
    void deleteChars(int start, int end);
    // Keeps the first n characters (n <= length).
    void truncate(int n);

    void ensureCapacity(int n);  // room for n more characters

    bool equals(const char* text) const;
    bool equals(const StringBuffer* other) const;
    bool equalsIgnoreCase(const char* text) const;
    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    int indexOf(const char* text, int from = 0) const;
    int indexOf(char c, int from = 0) const;
    int lastIndexOf(const char* text) const;
    int lastIndexOf(char c) const;

    StringBuffer* substring(int begin, int end) const;  // new buffer; caller deletes
    StringBuffer* toUpperCase() const;                  // new buffer; caller deletes

    // Writes the characters as bytes into out (which must hold length()+1
    // bytes) followed by a NUL.
    void getBytes(char* out) const;

    static uint64_t getNo() { return no.load(std::memory_order_relaxed); }
    static int getExisting() { return existing.load(std::memory_order_relaxed); }
    static void setReportLog(Log* log) { reportLog.store(log); }

private:
    void counted();  // statistics and growth warning of every constructor
    void checkIndex(const char* op, int i) const;
    void moveRight(int index, int n);

    int32_t* chars = nullptr;
    int len = 0;
    int capacity = 0;
    int increment = 16;

    static std::atomic<uint64_t> no;
    static std::atomic<int> existing;
    static std::atomic<int> warningThreshold;
    static std::atomic<Log*> reportLog;
};
