// Command arguments as clients send them (percent escapes from protocol 4,
// backslash escapes before), and the encoding of names sent back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/ArgumentCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int protocol = data[0] & 7;
    const bool utf8 = (data[0] & 8) != 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));

    // A buffer of exactly the text's size, so any write past the end shows.
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    memcpy(buffer.get(), text.c_str(), text.size() + 1);
    ArgumentCoding::decode(buffer.get(), protocol, utf8);
    if (strlen(buffer.get()) > text.size()) __builtin_trap();

    std::unique_ptr<char[]> encoded(ArgumentCoding::encodeName(text.c_str()));
    size_t n = strlen(encoded.get());
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)encoded[i];
        if (c < '!' || c > '~') __builtin_trap();
    }
    // Plain ASCII names come back unchanged through the percent form.
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 128;
    if (ascii) {
        ArgumentCoding::decode(encoded.get(), 4, utf8);
        if (text != encoded.get()) __builtin_trap();
    }
    return 0;
}
