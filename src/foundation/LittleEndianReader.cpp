/*
 * Builds integers from single bytes, so the result does not depend on the machine's byte order.
 * All reads pass through readByte(), which turns a null handle or the end of the file into an
 * exception.
 */
#include "foundation/LittleEndianReader.h"

#include "foundation/Exception.h"

LittleEndianReader::LittleEndianReader(const char* path) : file(path != nullptr ? fopen(path, "rbe") : nullptr) {}

LittleEndianReader::LittleEndianReader(FILE* f) : file(f) {}

LittleEndianReader::~LittleEndianReader() { close(); }

void LittleEndianReader::close() {
    if (file != nullptr) {
        fclose(file);
        file = nullptr;
    }
}

int LittleEndianReader::readByte() {
    int c = file != nullptr ? fgetc(file) : EOF;
    if (c == EOF) throw new Exception("Unexpected end of input stream");
    return c;
}

int32_t LittleEndianReader::readInt32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= (uint32_t)readByte() << (8 * i);
    return (int32_t)v;
}

int16_t LittleEndianReader::readInt16() {
    uint32_t v = (uint32_t)readByte();
    // A separate statement, because the operands of one | may be evaluated in either order.
    v |= (uint32_t)readByte() << 8;
    return (int16_t)(uint16_t)v;
}

void LittleEndianReader::readBytes(char* out, int count) {
    for (int i = 0; i < count; i++) out[i] = (char)readByte();
}

void LittleEndianReader::skip(long count) {
    // Reading instead of seeking makes a skip past the end throw.
    for (long i = 0; i < count; i++) readByte();
}
