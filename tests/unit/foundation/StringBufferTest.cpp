/*
 * Checks a growable character buffer: how capacity grows, how edits and searches treat their
 * borders, which texts its errors carry, and how created and live buffers are counted. The text
 * helper copies a buffer out for comparison, and thrownMessage turns a thrown exception pointer
 * into its message. The counters are static and shared by the whole process, so the last test
 * compares with values read at its start and detaches the report log before the captured log
 * closes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include "TestSupport.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/StringBuffer.h"

namespace {

std::string text(const StringBuffer& b) {
    // One byte more than the length is reserved for getBytes and cut off afterwards, so an empty
    // buffer also has storage to pass.
    std::string s((size_t)b.length() + 1, '\0');
    b.getBytes(s.data());
    s.resize((size_t)b.length());
    return s;
}

// Runs f and returns the message of the Exception pointer it throws ("" if none).
template <class F>
std::string thrownMessage(F f) {
    try {
        f();
    } catch (Exception* raw) {
        // Takes ownership of the thrown pointer; the message is copied into the result before the
        // exception is deleted.
        ExceptionPtr e(raw);
        return e->getMessage();
    }
    return "";
}

}  // namespace

TEST(StringBuffer, ConstructorsSetCapacityIncrementAndContent) {
    StringBuffer empty;
    EXPECT_EQ(empty.length(), 0);
    // A default buffer starts without any room, so its first insert has to grow it.
    EXPECT_EQ(empty.getCapacity(), 0);
    EXPECT_EQ(empty.getIncrement(), 16);

    StringBuffer sized(40, 100);
    EXPECT_EQ(sized.length(), 0);
    EXPECT_EQ(sized.getCapacity(), 40);
    EXPECT_EQ(sized.getIncrement(), 100);

    StringBuffer fromText("hello");
    // The capacity is exactly the text length, with no spare place.
    EXPECT_EQ(fromText.getCapacity(), 5);
    EXPECT_EQ(text(fromText), "hello");

    StringBuffer copy(sized);
    // A copy takes over capacity and increment as well, even though the source is empty.
    EXPECT_EQ(copy.getCapacity(), 40);
    EXPECT_EQ(copy.getIncrement(), 100);

    // The cast selects the text constructor, and a null text is stored as the word "<null>".
    StringBuffer nullText((const char*)nullptr);
    EXPECT_EQ(text(nullText), "<null>");
}

TEST(StringBuffer, HighBytesAreStoredSignExtendedAndCompareEqual) {
    StringBuffer b("\xff\x80z");
    // Where char is signed, '\xff' is -1, so this matches only if charAt keeps the sign. The
    // comparisons below must extend the bytes of their argument the same way.
    EXPECT_EQ(b.charAt(0), '\xff');
    EXPECT_TRUE(b.equals("\xff\x80z"));
    EXPECT_TRUE(b.startsWith("\xff"));
    EXPECT_EQ(b.indexOf("\x80"), 1);
    EXPECT_EQ(text(b), "\xff\x80z");
}

TEST(StringBuffer, InsertOfNumbersCharactersAndTexts) {
    // The last case is the smallest long long. It is written as a subtraction because
    // 9223372036854775808 does not fit the type, and for the same reason a conversion cannot
    // simply negate the value.
    struct Case {
        const char* start;
        int index;
        long long value;
        const char* expected;
    } cases[] = {
        {"", 0, -45, "-45"},
        {"", 0, 0, "0"},
        {"ab", 1, 7, "a7b"},
        {"ab", 2, 1234567890123LL, "ab1234567890123"},
        {"x", 0, -9223372036854775807LL - 1, "-9223372036854775808x"},
    };
    for (const Case& c : cases) {
        StringBuffer b(c.start);
        b.insert(c.index, c.value);
        EXPECT_EQ(text(b), c.expected) << c.start << " at " << c.index;
    }
    StringBuffer b("ad");
    // A char inserts the character, not its number. The steps give "abd", "abcd", then "abcdef"
    // from offset 3 and length 2 of "xyzef", and finally "-3abcdef".
    b.insert(1, 'b');
    b.insert(2, "c");
    b.insert(4, "xyzef", 3, 2);
    b.insert(0, (int)-3);
    EXPECT_EQ(text(b), "-3abcdef");
}

TEST(StringBuffer, GrowthIsByWholeIncrementsAndKeepsContent) {
    StringBuffer b(2, 5);
    b.insert(0, "ab");
    EXPECT_EQ(b.getCapacity(), 2);
    b.insert(2, "c");  // needs 1 more: one increment
    EXPECT_EQ(b.getCapacity(), 7);
    // Three of 7 places are used, so 6 are lacking. One increment of 5 is not enough, and two give
    // 17.
    b.insert(0, "0123456789");  // needs 10, has 4 free: two increments
    EXPECT_EQ(b.getCapacity(), 17);
    EXPECT_EQ(text(b), "0123456789abc");
    // Thirteen of 17 places are used, which leaves exactly 4 free.
    b.ensureCapacity(4);  // enough room already
    EXPECT_EQ(b.getCapacity(), 17);
}

TEST(StringBuffer, DeleteSetCharAtAndAdopt) {
    StringBuffer b("abcdef");
    // The end index is exclusive: only 'b' and 'c' go.
    b.deleteChars(1, 3);
    EXPECT_EQ(text(b), "adef");
    b.deleteChars(2, 100);  // end clipped to the length
    EXPECT_EQ(text(b), "ad");
    b.setCharAt(1, 'Z');
    EXPECT_EQ(text(b), "aZ");

    // Must come from new, because adopt deletes it after taking its text, capacity and increment.
    auto* other = new StringBuffer(30, 9);
    other->insert(0, "taken");
    b.adopt(other);  // deletes other
    EXPECT_EQ(text(b), "taken");
    EXPECT_EQ(b.getCapacity(), 30);
    EXPECT_EQ(b.getIncrement(), 9);
}

TEST(StringBuffer, OutOfRangeOperationsThrowNamedMessages) {
    StringBuffer b("abc");
    // The failing calls run while the array is being built, in order; the comparisons follow
    // afterwards. The delete around substring frees the result in case a call does not throw.
    struct Case {
        std::string message;
        std::string expected;
    } cases[] = {
        {thrownMessage([&] { b.charAt(3); }), "StringBuffer::charAt: index = 3, len = 3"},
        {thrownMessage([&] { b.charAt(-1); }), "StringBuffer::charAt: index = -1, len = 3"},
        {thrownMessage([&] { b.setCharAt(5, 'x'); }), "StringBuffer::setCharAt: index = 5, len = 3"},
        {thrownMessage([&] { delete b.substring(-1, 2); }),
         "StringBuffer::substring: beginIndex = -1, endIndex = 2, len = 3"},
        {thrownMessage([&] { delete b.substring(2, 1); }),
         "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3"},
        {thrownMessage([&] { delete b.substring(0, 4); }),
         "StringBuffer::substring: beginIndex = 0, endIndex = 4, len = 3"},
        {thrownMessage([&] { b.insert(4, 'x'); }), "StringBuffer::insert: index = 4, len = 3"},
        {thrownMessage([&] { b.deleteChars(-1, 2); }), "StringBuffer::delete: start = -1, end = 2, len = 3"},
    };
    // The border differs by operation: index 3 is already out of range for charAt, while insert
    // accepts an index equal to the length and fails only at 4. A too large end is clipped by
    // deleteChars but refused by substring.
    for (const Case& c : cases) EXPECT_EQ(c.message, c.expected);
    EXPECT_EQ(text(b), "abc");  // nothing changed by the failed calls
}

TEST(StringBuffer, SearchingAndComparing) {
    StringBuffer b("abc");
    // An empty text is found at 0 but not from index 3, the length, whereas lastIndexOf reports it
    // at 3. For "cd" the 'c' matches the last character, and the comparison has to stop there
    // instead of reading on.
    struct Case {
        const char* what;
        int got;
        int expected;
    } cases[] = {
        {"indexOf empty from 0", b.indexOf("", 0), 0},   {"indexOf empty from 3", b.indexOf("", 3), -1},
        {"indexOf c from 3", b.indexOf("c", 3), -1},     {"indexOf c from 2", b.indexOf("c", 2), 2},
        {"indexOf bc", b.indexOf("bc", 0), 1},           {"indexOf cd runs past the end", b.indexOf("cd", 0), -1},
        {"lastIndexOf empty", b.lastIndexOf(""), 3},     {"lastIndexOf a", b.lastIndexOf("a"), 0},
        {"lastIndexOf abcd", b.lastIndexOf("abcd"), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    StringBuffer abab("abab");
    EXPECT_EQ(abab.lastIndexOf("ab"), 2);
    EXPECT_EQ(abab.indexOf("ab", 1), 2);

    EXPECT_TRUE(b.equals("abc"));
    EXPECT_FALSE(b.equals("abcd"));
    EXPECT_FALSE(b.equals("ab"));
    EXPECT_TRUE(b.startsWith(""));
    EXPECT_TRUE(b.startsWith("ab"));
    EXPECT_FALSE(b.startsWith("abcd"));
    EXPECT_TRUE(b.endsWith(""));
    EXPECT_TRUE(b.endsWith("bc"));
    // The suffix is longer than the buffer, so its start would be 3 - 4 = -1; the answer must be
    // false without a look there.
    EXPECT_FALSE(b.endsWith("zabc"));
    EXPECT_TRUE(b.equalsIgnoreCase("ABC"));
    EXPECT_FALSE(b.equalsIgnoreCase("AB"));
    StringBuffer empty;
    EXPECT_TRUE(empty.equalsIgnoreCase(""));
    EXPECT_FALSE(empty.equalsIgnoreCase("a"));
}

TEST(StringBuffer, SubstringAndUpperCaseAreNewBuffers) {
    StringBuffer b("Hello, world");
    // The caller owns the returned buffer. Its capacity is the copied length, 12 - 7 = 5, and its
    // increment is the default.
    std::unique_ptr<StringBuffer> sub(b.substring(7, 12));
    EXPECT_EQ(text(*sub), "world");
    EXPECT_EQ(sub->getCapacity(), 5);
    EXPECT_EQ(sub->getIncrement(), 16);
    std::unique_ptr<StringBuffer> up(b.toUpperCase());
    EXPECT_EQ(text(*up), "HELLO, WORLD");
    EXPECT_EQ(text(b), "Hello, world");
}

TEST(StringBuffer, CountersAndGrowthWarning) {
    // Declared first, so it is destroyed last: the buffers are gone and the report log is detached
    // before the process log closes.
    testsupport::ProcessLogCapture capture;
    StringBuffer::setReportLog(processLog());
    uint64_t noBefore = StringBuffer::getNo();
    int existingBefore = StringBuffer::getExisting();
    {
        StringBuffer a, b("x");
        // getNo counts every buffer ever created, getExisting only the live ones, so just the
        // latter falls back after the block.
        EXPECT_EQ(StringBuffer::getNo(), noBefore + 2);
        EXPECT_EQ(StringBuffer::getExisting(), existingBefore + 2);
    }
    EXPECT_EQ(StringBuffer::getExisting(), existingBefore);

    // Create buffers until the warning appears: it names a live count just
    // above a multiple of 100; the next one comes exactly 100 buffers later.
    std::vector<std::unique_ptr<StringBuffer>> live;
    // Reads the whole log anew at each call and cuts every warning out from its opening words to
    // the end of the line.
    auto warnings = [&] {
        std::vector<std::string> found;
        std::string logged = capture.text();
        for (size_t at = logged.find("StringBuffer: no = "); at != std::string::npos;
             at = logged.find("StringBuffer: no = ", at + 1)) {
            found.push_back(logged.substr(at, logged.find('\n', at) - at));
        }
        return found;
    };
    int first = -1;
    // Warnings come 100 live buffers apart, so 150 new ones must pass at least one such point.
    // Checking after each creation ties the warning to the exact count.
    for (int i = 0; i < 150 && first < 0; i++) {
        live.emplace_back(new StringBuffer());
        if (!warnings().empty()) first = StringBuffer::getExisting();
    }
    ASSERT_GT(first, 0) << "no growth warning within 150 buffers";
    EXPECT_EQ(first % 100, 1);
    std::vector<std::string> w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find(" existing = " + std::to_string(first)), std::string::npos) << w[0];
    while (StringBuffer::getExisting() < first + 99) live.emplace_back(new StringBuffer());
    // If first was 101, there are now 200 live buffers and still one warning; the next buffer
    // makes 201 and brings the second.
    EXPECT_EQ(warnings().size(), 1u);
    live.emplace_back(new StringBuffer());
    w = warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NE(w[1].find(" existing = " + std::to_string(first + 100)), std::string::npos) << w[1];
    live.clear();
    // The setting is static and would otherwise outlast this test.
    StringBuffer::setReportLog(nullptr);
}
