// Form bodies of the configuration editor and of the Web Start arguments.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "web/FormDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // First byte: which rule, and how far the announced length is off.
    const uint8_t control = data[0];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    FormDecoder::Rule rule = (control & 1) ? FormDecoder::WEB_START : FormDecoder::CONFIG_FORM;

    std::string out;
    if (!FormDecoder::decode(body, rule, out)) __builtin_trap();

    // An announced length that may be longer than the body, as a client that
    // lies in Content-Length; the body must then count as ended early.
    int extra = (control >> 1) & 0x3f;
    // Negative when the body is short: a wrapped Content-Length.
    int length = (int)body.size() + extra - 16;
    size_t pos = 0;
    std::string out2;
    bool complete = FormDecoder::decode([&]() -> int { return pos < body.size() ? (unsigned char)body[pos++] : -1; },
                                        length, rule, out2);
    size_t wanted = length < 0 ? 0 : (size_t)length;
    if (complete != (wanted <= body.size())) __builtin_trap();
    if (pos > wanted) __builtin_trap();
    return 0;
}
