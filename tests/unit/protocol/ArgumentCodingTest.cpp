/*
 * Checks how ArgumentCoding turns encoded arguments back into text and names into percent form.
 * The protocol number selects the escape style: none in the case for 1, backslashes for 3, and
 * percent forms for 4 and 6. The last test joins both directions and expects each name back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/ArgumentCoding.h"

namespace {

std::string decoded(const std::string& in, int protocol, bool utf8 = false) {
    // decode() works in place, so it gets a copy. The result can be shorter than the input, so it
    // is read up to its zero byte.
    std::string buf = in;
    ArgumentCoding::decode(buf.data(), protocol, utf8);
    return std::string(buf.c_str());
}

std::string encoded(const std::string& in) {
    // encodeName() returns an array that the caller must free with delete[].
    std::unique_ptr<char[]> out(ArgumentCoding::encodeName(in.c_str()));
    return out.get();
}

struct DecodeCase {
    const char* in;
    int protocol;
    bool utf8;
    const char* out;
};

TEST(ArgumentCoding, DecodesByProtocolVersion) {
    // A code becomes one byte, or UTF-8 if asked for: %e9 gives the byte e9 or the pair c3 a9.
    // %u20ac does not fit in one byte, so without UTF-8 it becomes "_".
    const DecodeCase cases[] = {
        {"a%20b", 4, false, "a b"},      {"%zz", 4, false, "_z"},
        {"%41%62c", 4, false, "Abc"},    {"%u0041", 4, false, "A"},
        {"%U0041", 4, false, "_0041"},  // only a lower-case "u" starts the long form
        {"%uzz12", 4, false, "_z12"},   // "%", "u" and the first digit become "_"
        {"%00x", 4, false, "_x"},        {"abc%", 4, false, "abc"},
        {"abc%u", 4, false, "abc"},      {"ab%4", 4, false, "ab_"},
        {"%e9", 4, false, "\xe9"},       {"%e9", 4, true, "\xc3\xa9"},
        {"%u20ac", 4, false, "_"},       {"%u20AC", 4, true, "\xe2\x82\xac"},
        {"%u07ff", 4, true, "\xdf\xbf"}, {"DVD+R%20DL", 6, false, "DVD+R DL"},
        {"a\\_b", 3, false, "a b"},      {"a\\%20b", 3, false, "a%20b"},
        {"\\\\x", 3, false, "\\x"},      {"ab\\", 3, false, "ab"},
        {"a%20b", 1, false, "a%20b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decoded(c.in, c.protocol, c.utf8), c.out) << c.in << " protocol " << c.protocol;
}

TEST(ArgumentCoding, EncodesNamesAsPercentForm) {
    EXPECT_EQ(encoded("a b%c"), "a%20b%25c");
    EXPECT_EQ(encoded("plain-Name_1.txt"), "plain-Name_1.txt");
    // The two bytes are read as one character: 3 * 64 + 0x29 = 0xE9.
    EXPECT_EQ(encoded("\xc3\xa9"), "%E9");            // two-byte UTF-8
    EXPECT_EQ(encoded("\xe2\x82\xac"), "%u20AC");     // three-byte UTF-8
    EXPECT_EQ(encoded("\xff"), "%FF");                // not UTF-8: a byte of its own
    EXPECT_EQ(encoded("\xe0\x80\x80"), "%E0%80%80");  // overlong form is not read as UTF-8
    EXPECT_EQ(encoded("\x7f~"), "%7F~");
}

TEST(ArgumentCoding, DecodingUndoesEncodingForUtf8Names) {
    const char* names[] = {"Mein Ordner/Bild 1.jpg", "100% sure", "caf\xc3\xa9", "\xe2\x82\xac uro", "tab\there"};
    // Decoding needs the UTF-8 setting here, since "%u20AC" would otherwise come back as "_".
    for (const char* n : names) EXPECT_EQ(decoded(encoded(n), 4, true), n) << n;
}

}  // namespace
