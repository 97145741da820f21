/*
 * Checks a mutable string class in which ownership depends on whether a string is temporary.
 * Appending to the shared sentinel String::tmp creates a temporary on the heap, which must later
 * be freed or handed to a call that consumes it; appending to an ordinary string changes that
 * string in place. Several tests compare the number of live StringBuffers before and after a step,
 * which reveals both leaks and early deletions. The last test lets threads race for the cached C
 * text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include "TestSupport.h"
#include "foundation/Exception.h"
#include "foundation/String.h"

TEST(String, ChainFromSentinelBuildsOneTemporary) {
    int before = StringBuffer::getExisting();
    // The first append creates the new String; the following ones extend it and return the same
    // pointer, so one free at the end releases the whole chain.
    String* s = String::tmp->append("a")->append(5)->append('b');
    EXPECT_TRUE(s->isTemporary());
    EXPECT_STREQ(s->c_str(), "a5b");
    EXPECT_EQ(StringBuffer::getExisting(), before + 1);  // one String, one buffer
    EXPECT_EQ(String::tmp->length(), 0);                 // the sentinel never changes
    EXPECT_NE(s, (String*)String::tmp);
    String::free(s);
    EXPECT_EQ(StringBuffer::getExisting(), before);
}

TEST(String, ChainFromOrdinaryStringExtendsIt) {
    String base("x=");
    // The shifted value is 1099511627776 and follows "-7" without a separator. The chain returns
    // base itself, so there is nothing to free.
    String* r = base.append(-7)->append((long long)1 << 40)->append(" ")->append((const char*)nullptr);
    EXPECT_EQ(r, &base);
    EXPECT_FALSE(base.isTemporary());
    EXPECT_STREQ(base.c_str(), "x=-71099511627776 <null>");
}

TEST(String, AppendFamilyOperands) {
    String other("o");
    // The operands give "o", "o", "s", "42" and, for true, "1".
    String* s =
        String::tmp->append(&other)->append(other)->append(std::string("s"))->append((unsigned long)42)->append(true);
    EXPECT_STREQ(s->c_str(), "oos421");
    // Source and target are the same buffer, so the text must be added once at its old length,
    // even if the buffer moves or grows meanwhile.
    s->append(s);  // a string appended to itself
    EXPECT_STREQ(s->c_str(), "oos421oos421");
    String::free(s);
}

TEST(String, AppendTmpTakesOverOrConsumes) {
    String* part = String::tmp->append("part");
    // The sentinel has no text to extend, so the argument itself is returned and stays temporary.
    String* same = String::tmp->appendTmp(part);  // no copy on the sentinel
    EXPECT_EQ(same, part);
    EXPECT_TRUE(same->isTemporary());

    String target("whole ");
    int before = StringBuffer::getExisting();
    // From here on same and part point to a deleted String.
    target.appendTmp(same);  // appends, then deletes the argument
    EXPECT_STREQ(target.c_str(), "whole part");
    EXPECT_EQ(StringBuffer::getExisting(), before - 1);
}

TEST(String, FreeDeletesTemporariesOnlyAndWarnsOtherwise) {
    testsupport::ProcessLogCapture capture;
    String::free(nullptr);  // ignored
    String* t = String::tmp->append("t");
    int before = StringBuffer::getExisting();
    String::free(t);
    EXPECT_EQ(StringBuffer::getExisting(), before - 1);

    auto* ordinary = new String("keep me");
    String::free(ordinary);
    // free refuses a string that is not temporary and only logs it, so the object stays usable and
    // still needs its own delete.
    EXPECT_TRUE(ordinary->isValid());
    EXPECT_STREQ(ordinary->c_str(), "keep me");
    EXPECT_NE(capture.text().find("L1 String::free: non-tmp string: <keep me>\n"), std::string::npos) << capture.text();
    delete ordinary;
}

// A second destruction of the same object must not free its storage again.
__attribute__((no_sanitize("vptr"))) static void destroyTwice(String* s) {
    s->~String();
    // The qualified name calls the destructor directly instead of through the virtual table of an
    // object already destroyed.
    s->String::~String();
}

TEST(String, DestroyingTwiceFreesOnceAndWarns) {
    testsupport::ProcessLogCapture capture;
    // Placement in local storage keeps the memory itself in existence after the first destruction,
    // and no delete is involved.
    alignas(String) unsigned char storage[sizeof(String)];
    String* s = new (storage) String("twice");
    int before = StringBuffer::getExisting();
    destroyTwice(s);
    EXPECT_EQ(StringBuffer::getExisting(), before - 1);
    EXPECT_NE(capture.text().find("L1 tried to free invalid String\n"), std::string::npos) << capture.text();
}

TEST(String, ConstructorsAndAssignment) {
    String null((const char*)nullptr);
    EXPECT_STREQ(null.c_str(), "<null>");

    String* tmp = String::tmp->append("moved");
    // The pointer form consumes its argument, while the copy from a reference below leaves t2 to
    // be freed here.
    String taken(tmp);  // takes over, deletes tmp
    EXPECT_STREQ(taken.c_str(), "moved");
    EXPECT_FALSE(taken.isTemporary());

    String* t2 = String::tmp->append("copy");
    String copy(*t2);
    EXPECT_FALSE(copy.isTemporary());  // copies are never temporary
    String::free(t2);

    StringBuffer b("buf");
    // The characters are copied, so the later change to b does not show. With true as second
    // argument the String takes the buffer over instead.
    String fromBuffer(&b);
    b.setCharAt(0, 'X');
    EXPECT_STREQ(fromBuffer.c_str(), "buf");
    String adopted(new StringBuffer("own"), true);
    EXPECT_STREQ(adopted.c_str(), "own");

    String a("a");
    // Assigning a string to itself must not drop the text before it has been copied.
    a.assign(&a);
    EXPECT_STREQ(a.c_str(), "a");
    String* t3 = String::tmp->append("assigned");
    // assign copies and leaves t3 with the caller; take, further down, consumes its argument.
    a.assign(t3);
    EXPECT_STREQ(a.c_str(), "assigned");
    EXPECT_FALSE(a.isTemporary());
    String::free(t3);
    a.set("set");
    EXPECT_STREQ(a.c_str(), "set");

    String target("old");
    target.take(String::tmp->append("new"));
    EXPECT_STREQ(target.c_str(), "new");
}

TEST(String, CStringIsCachedUntilModified) {
    String s("ab");
    const char* first = s.c_str();
    EXPECT_EQ(s.c_str(), first);
    // The change makes the cached text stale, so first must not be used any more.
    s.append('c');
    EXPECT_STREQ(s.c_str(), "abc");
    String high("\xe9t\xe9");
    EXPECT_STREQ(high.c_str(), "\xe9t\xe9");
}

TEST(String, QueriesAndProducers) {
    String s("Hello World");
    EXPECT_EQ(s.length(), 11);
    EXPECT_EQ(s.charAt(4), 'o');
    EXPECT_TRUE(s.equals("Hello World"));
    EXPECT_TRUE(s.equalsIgnoreCase("hello world"));
    // The order ignores case: the upper-case text compares as equal.
    EXPECT_EQ(s.compareTo("HELLO WORLD"), 0);
    EXPECT_LT(s.compareTo("zzz"), 0);
    EXPECT_GT(s.compareTo("abc"), 0);
    EXPECT_TRUE(s.startsWith("Hell"));
    EXPECT_TRUE(s.endsWith("rld"));
    EXPECT_EQ(s.indexOf("o"), 4);
    EXPECT_EQ(s.indexOf("o", 5), 7);
    EXPECT_EQ(s.lastIndexOf("o"), 7);

    // Each call returns a new String that is not temporary and belongs to the caller, even
    // toString, so unique_ptr deletes them all.
    struct Case {
        String* got;
        const char* expected;
    } cases[] = {
        {s.substring(6), "World"},
        {s.substring(0, 5), "Hello"},
        {s.replace('o', '0'), "Hell0 W0rld"},
        {s.toUpperCase(), "HELLO WORLD"},
        {String::valueOf(-12), "-12"},
        {String::valueOf((long long)-9000000000LL), "-9000000000"},
        {s.toString(), "Hello World"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<String> owned(c.got);
        EXPECT_FALSE(owned->isTemporary());
        EXPECT_STREQ(owned->c_str(), c.expected);
    }
    EXPECT_TRUE(s.instanceOf("String"));
    // The class name and that of its base both match, but only in exact case.
    EXPECT_TRUE(s.instanceOf("Object"));
    EXPECT_FALSE(s.instanceOf("string"));
    EXPECT_FALSE(s.instanceOf("Integer"));

    try {
        delete s.substring(5, 20);
        FAIL() << "substring past the end did not throw";
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        // The message names StringBuffer, since the range check happens in the underlying buffer.
        EXPECT_STREQ(e->getMessage(), "StringBuffer::substring: beginIndex = 5, endIndex = 20, len = 11");
    }
}

// A configuration value is one String read by many connection threads: the
// first readers of its C text at once must all get the same whole text,
// and no copy made in the race may be lost (the sanitizer build checks leaks).
TEST(String, FirstCTextReadersAtOnceShareOneCopy) {
    for (int round = 0; round < 50; round++) {
        // A fresh String for each round, because only the first request for the C text can race.
        String shared("/var/spool/Burnerd/a-configured-path-value");
        std::atomic<bool> go{false};
        // Each thread writes only its own slot and the slots are read after the joins, so no lock
        // is needed.
        std::vector<const char*> seen(8, nullptr);
        std::vector<std::thread> readers;
        for (int i = 0; i < 8; i++)
            readers.emplace_back([&, i] {
                // The threads spin until all have been created, so that their calls fall as close
                // together as possible.
                while (!go.load()) {
                }
                seen[static_cast<size_t>(i)] = shared.c_str();
            });
        go = true;
        for (std::thread& t : readers) t.join();
        for (const char* s : seen) {
            // Equal pointers, not just equal texts, show that all readers got the one cached copy.
            EXPECT_EQ(s, seen[0]);
            EXPECT_STREQ(s, "/var/spool/Burnerd/a-configured-path-value");
        }
    }
}
