/*
 * Pins how FormDecoder turns a form body into lines under its two rules, and how it reads from a
 * byte source with an announced length. One table runs each body through both rules, so
 * differences between them stand side by side.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/FormDecoder.h"

namespace {

std::string decoded(const std::string& body, FormDecoder::Rule rule) {
    std::string out;
    EXPECT_TRUE(FormDecoder::decode(body, rule, out));
    return out;
}

}  // namespace

TEST(FormDecoder, BothRules) {
    struct Case {
        const char* body;
        const char* config;
        const char* webStart;
    } cases[] = {
        {"a=1&b=2", "a=1\nb=2", "a=1\nb=2"},
        {"name=two+words", "name=two words", "name=two words"},
        {"x=%41%62", "x=Ab", "x=Ab"},
        {"x=%e4", "x=_", "x=_"},   // not ASCII
        {"x=%zz", "x=_", "x=_"},   // not hexadecimal
        {"x=%4", "x=%4", "x=%4"},  // too short at the end
        {"x=%", "x=%", "x=%"},
        {"a\r\nb", "a\nb", "a\nb"},
        {"a\rb", "a\nb", "a\nb"},
        {"a\r", "a\n", "a\n"},
        {"a\r\r\nb", "a\n\nb", "a\n\nb"},
        {"v=%26w", "v=&w", "v=\nw"},  // a decoded '&' separates only for Web Start
        {"v=%2B", "v=+", "v= "},
        {"v=%0D%0Ax", "v=\r\nx", "v=\nx"},  // a decoded carriage return is dropped for Web Start
        {"v=%25", "v=%", "v=%"},
        {"", "", ""},
    };
    // The rules part where an escape yields a special character. CONFIG_FORM keeps it as data,
    // while WEB_START treats it like a raw one: "%2B" gives "+" under the first and a blank under
    // the second.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(decoded(c.body, FormDecoder::CONFIG_FORM), c.config);
        EXPECT_EQ(decoded(c.body, FormDecoder::WEB_START), c.webStart);
    }
}

TEST(FormDecoder, ReadsExactlyTheAnnouncedLength) {
    std::string body = "a=1&b=2EXTRA";
    size_t at = 0;
    std::string out;
    // The source returns 0 to 255, or -1 at the end; without the unsigned cast a byte 0xFF would
    // look like the end.
    ASSERT_TRUE(FormDecoder::decode([&] { return at < body.size() ? (int)(unsigned char)body[at++] : -1; }, 7,
                                    FormDecoder::CONFIG_FORM, out));
    EXPECT_EQ(out, "a=1\nb=2");
    // "a=1&b=2" is 7 bytes, so the E after it must still be unread.
    EXPECT_EQ(at, 7u);
}

TEST(FormDecoder, BodyEndingEarlyIsReported) {
    std::string body = "a=1";
    size_t at = 0;
    std::string out;
    EXPECT_FALSE(FormDecoder::decode([&] { return at < body.size() ? (int)(unsigned char)body[at++] : -1; }, 10,
                                     FormDecoder::CONFIG_FORM, out));
}
