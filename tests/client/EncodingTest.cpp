/*
 * Checks how text is put on and taken off the server's command lines, as pure string work without
 * a connection. Names and ordinary arguments are turned from UTF-8 into percent escapes of their
 * code points, while passwords keep their high bytes. Command building picks between the two for
 * each argument and refuses a line that comes out too long. Masking covers the copy of a line
 * meant for a trace.
 */
#include "protocol/Command.h"
#include "protocol/Encoding.h"
#include "protocol/Errors.h"

#include <gtest/gtest.h>

using namespace discloom;

// Valid UTF-8 is escaped by code point: C5 81 is U+0141 and becomes %u0141, while C3 A9 is U+00E9,
// below 256, and becomes %E9. Bytes that form no valid sequence are escaped one by one.
TEST(Encoding, EncodesNamesLikeTheServer) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"two words", "two%20words"},
        {"100%", "100%25"},
        {"%20", "%2520"},
        {"caf\xC3\xA9", "caf%E9"},   // two-byte UTF-8, below 256
        {"\xE2\x82\xAC", "%u20AC"},  // euro sign, three bytes
        {"\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "%u0141%F3d%u017A"},  // Łódź
        {"tab\there", "tab%09here"},
        {"a\nb\r", "a%0Ab%0D"},
        {"\xE9t\xE9", "%E9t%E9"},       // Latin-1 bytes stand for themselves
        {"\xC3", "%C3"},                // truncated sequence
        {"\xE0\x80\x80", "%E0%80%80"},  // overlong three-byte form is not UTF-8
        {"~!", "~!"},
        {"\x7f", "%7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeName(c.in), c.out) << printable(c.in);
}

// The round trip needs valid UTF-8: a lone E9 byte also encodes to %E9, which decodes to C3 A9 and
// not to the byte it came from.
TEST(Encoding, DecodeIsTheInverseForValidUtf8) {
    const std::string names[] = {
        "two words", "100% sure", "caf\xC3\xA9 cr\xC3\xA8me", "\xE2\x82\xAC 5", "Disc \xE6\x97\xA5\xE6\x9C\xAC",
        "a%b%%c"};
    for (const auto& n : names) EXPECT_EQ(decodeName(encodeName(n)), n) << n;
}

TEST(Encoding, DecodeAcceptsEitherCaseOfHexDigits) {
    EXPECT_EQ(decodeName("caf%e9"), "caf\xC3\xA9");
    EXPECT_EQ(decodeName("%u20ac"), "\xE2\x82\xAC");
}

TEST(Encoding, MalformedNamesFromTheServerAreRejected) {
    // The last two would decode to a NUL, and a raw space is something the encoder would have sent
    // as %20.
    const char* bad[] = {"%", "%2", "%zz", "%u12", "%u12G4", "a b", "%00", "x%u0000"};
    for (const char* b : bad) EXPECT_THROW(decodeName(b), ProtocolError) << b;
}

TEST(Encoding, ArgumentsTheServerCannotStoreAreRefused) {
    EXPECT_THROW(encodeArgument(""), UsageError);
    // U+1F600 does not fit the four hex digits of %uXXXX.
    EXPECT_THROW(encodeArgument("smile \xF0\x9F\x98\x80"), UsageError);
    EXPECT_EQ(encodeArgument("ok name"), "ok%20name");
}

TEST(Command, BuildsEncodedLines) {
    EXPECT_EQ(buildCommand("putFile", {"dir/my file.txt", "12", "644", "1700000000"}),
              "putFile dir/my%20file.txt 12 644 1700000000");
    EXPECT_EQ(buildCommand("setMedium", {"DVD+R DL"}), "setMedium DVD+R%20DL");
    EXPECT_EQ(buildCommand("quit"), "quit");
}

TEST(Command, RefusesLinesTheServerWouldCutOrSplit) {
    // The server reads 1023 characters per line: more would be read as a
    // second command.
    std::string longName(1100, 'a');
    EXPECT_THROW(buildCommand("putFile", {longName, "1", "644", "0"}), UsageError);
    // Non-ASCII names grow when encoded.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xE2\x82\xAC";
    // 200 euro signs are 600 bytes here but six characters each once encoded, so 1200 on the line.
    EXPECT_THROW(buildCommand("mkdir", {wide, "755", "0"}), UsageError);
    EXPECT_THROW(buildCommand("x", {"1", "2", "3", "4", "5", "6"}), UsageError);
    // Command, name and numbers come to 6 + 1000 + 6 = 1012 characters, which is under the limit.
    EXPECT_NO_THROW(buildCommand("mkdir", {std::string(1000, 'b'), "755", "0"}));
}

TEST(Command, TraceHidesPasswordsAndKeys) {
    EXPECT_EQ(maskedForTrace("login alice s3cret"), "login alice xxxx");
    EXPECT_EQ(maskedForTrace("LOGIN alice s3cret"), "LOGIN alice xxxx");
    EXPECT_EQ(maskedForTrace("changePassword n3w"), "changePassword xxxx");
    EXPECT_EQ(maskedForTrace("W2 setAcceptKey2 k"), "W2 setAcceptKey2 xxxx");
    EXPECT_EQ(maskedForTrace("setSpeed 8"), "setSpeed 8");
}

TEST(Encoding, PasswordsKeepTheirExactBytes) {
    // Bytes of 128 and more reach the server unchanged; only what would split
    // or end the line, and '%', is escaped.
    EXPECT_EQ(encodeExactBytes("p\xC3\xA4ss w%rd"), "p\xC3\xA4ss%20w%25rd");
    EXPECT_EQ(encodeExactBytes("\xE9\x7F\t"), "\xE9%7F%09");
    EXPECT_THROW(encodeExactBytes(""), UsageError);
    // The flags mark arguments to send as exact bytes. The literal is split because the c of
    // "cret" would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(buildCommand("login",
                           {"j\xC3\xBCrgen",
                            "s\xC3\xA9"
                            "cret"},
                           {true, true}),
              "login j\xC3\xBCrgen s\xC3\xA9"
              "cret");
    // Without flags the same login name takes the name encoding, where U+00FC becomes %FC.
    EXPECT_EQ(buildCommand("login", {"j\xC3\xBCrgen", "x"}), "login j%FCrgen x");
}
