#pragma once
// Reads little-endian numbers from a binary file (audio header checks).

#include <cstdint>
#include <cstdio>

class LittleEndianReader {
public:
    // Opens path for reading (close-on-exec); a file that cannot be opened
    // leaves the handle null and the first read throws.
    explicit LittleEndianReader(const char* path);
    // Takes ownership of an open handle (may be null).
    explicit LittleEndianReader(FILE* file);
    ~LittleEndianReader();
    LittleEndianReader(const LittleEndianReader&) = delete;
    LittleEndianReader& operator=(const LittleEndianReader&) = delete;

    bool isOpen() const { return file != nullptr; }
    // Each throws an Exception pointer "Unexpected end of input stream" when
    // the file is absent or ends first.
    int32_t readInt32();
    int16_t readInt16();
    int readByte();  // 0..255
    void readBytes(char* out, int count);
    void skip(long count);
    void close();

private:
    FILE* file;
};
