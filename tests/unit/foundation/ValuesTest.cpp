/*
 * Pins down which texts Integer and Boolean parse, what they reject and with which message, and
 * how the value classes name their types and print themselves. It also checks how Exception
 * builds, cuts and releases its texts. Exceptions are thrown as pointers, so thrownMessage() and
 * the tests hand them to an ExceptionPtr.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"
#include "foundation/String.h"

namespace {

// Turns the outcome of f into text, so that a missing exception shows up as a plain mismatch in
// the comparison.
template <class F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        // The std::string is made before e is destroyed, so the text is copied while the exception
        // still exists.
        return e->getMessage();
    }
    return "<no exception>";
}

}  // namespace

TEST(Integer, ParseTable) {
    // Leading spaces are skipped, and text without digits gives 0, even a lone "-". Values wrap:
    // 4294967297 is 2^32 + 1 and leaves 1, and -4294967295 is 1 - 2^32 and leaves 1 as well.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"  -12", -12},
        {"", 0},
        {"   ", 0},
        {"-", 0},
        {"on", 1},
        {"off", 0},
        {"12on", 1},  // digits before "on" do not matter
        {"7of", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", INT_MIN},  // no range check: wraps modulo 2^32
        {"4294967297", 1},
        {"-4294967295", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Integer::parse(c.text), c.expected) << "<" << c.text << ">";
    }
    // 10^20 - 1 modulo 2^32, computed independently.
    unsigned long long big = 0;
    // Masking at each step does not change the final remainder, and it keeps the product well
    // within 64 bits.
    for (int i = 0; i < 20; i++) big = (big * 10 + 9) & 0xffffffffULL;
    EXPECT_EQ(Integer::parse("99999999999999999999"), (int)(unsigned)big);
}

TEST(Integer, ParseRejectsOtherText) {
    // Spaces are skipped in front only, and a tab is not skipped at all. The message quotes the
    // whole text, including the part that would have parsed.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"\t3", "invalid integer <\t3>"}, {"12x", "invalid integer <12x>"}, {"+5", "invalid integer <+5>"},
        {"5 ", "invalid integer <5 >"},   {"ox", "invalid integer <ox>"},   {"o", "invalid integer <o>"},
        {"--1", "invalid integer <--1>"},
    };
    for (const Case& c : cases) EXPECT_EQ(thrownMessage([&] { Integer::parse(c.text); }), c.message);
}

TEST(Boolean, ParseTable) {
    // Unlike Integer, Boolean drops tabs and spaces on both sides and refuses empty text. Case
    // does not matter.
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {" true\t", true}, {"TRUE", true}, {"1", true},        {"On", true},
        {"false", false},  {"0", false},   {"\t off ", false}, {"FALSE", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Boolean::parse(c.text), c.expected) << "<" << c.text << ">";
    for (const char* bad : {"yes", "", "tru e", "2", "no"}) {
        EXPECT_EQ(thrownMessage([&] { Boolean::parse(bad); }), "invalid boolean") << "<" << bad << ">";
    }
}

TEST(Values, InstanceOfAndToString) {
    Integer i(-5);
    Boolean b(true);
    // The caller owns the String that toString() returns.
    std::unique_ptr<String> is(i.toString()), bs(b.toString()), fs(Boolean(false).toString());
    EXPECT_STREQ(is->c_str(), "-5");
    EXPECT_STREQ(bs->c_str(), "true");
    EXPECT_STREQ(fs->c_str(), "false");
    const Object* values[] = {&i, &b};
    EXPECT_TRUE(values[0]->instanceOf("Integer"));
    EXPECT_FALSE(values[0]->instanceOf("Boolean"));
    EXPECT_TRUE(values[1]->instanceOf("Boolean"));
    EXPECT_FALSE(values[1]->instanceOf("String"));
    for (const Object* v : values) EXPECT_TRUE(v->instanceOf("Object"));
}

TEST(Exception, ConstructorsCopyAndReleaseTemporaries) {
    ExceptionPtr formatted(new Exception("port %d: %s", 80, "busy"));
    EXPECT_STREQ(formatted->getMessage(), "port 80: busy");
    EXPECT_STREQ(formatted->getHelp(), "");

    ExceptionPtr literal(new Exception("100% literal %s"));  // one argument: never a format
    EXPECT_STREQ(literal->getMessage(), "100% literal %s");

    std::string longText(5000, 'x');
    // Formatted text is cut without an error: of 5000 characters, 4095 remain.
    ExceptionPtr cut(new Exception("%s", longText.c_str()));
    EXPECT_EQ(cut->message.length(), 4095);

    // Taken after the earlier exceptions exist, so their buffers do not disturb the difference.
    // The two buffers left over belong to the message and the help text.
    int before = StringBuffer::getExisting();
    ExceptionPtr withHelp(new Exception(String::tmp->append("bad item ")->append(3),
                                        String::tmp->append("/config/error/")->append("item")));
    EXPECT_STREQ(withHelp->getMessage(), "bad item 3");
    EXPECT_STREQ(withHelp->getHelp(), "/config/error/item");
    EXPECT_EQ(StringBuffer::getExisting(), before + 2);  // the temporaries are gone again
}

TEST(Exception, NoSuchElementIsCaughtAsException) {
    try {
        // The pointer converts to Exception* in the handler, yet the object keeps its own type,
        // which the cast confirms.
        throw new NoSuchElementException();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        EXPECT_NE(dynamic_cast<NoSuchElementException*>(e.get()), nullptr);
    }
}
