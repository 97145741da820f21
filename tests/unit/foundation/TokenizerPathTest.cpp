/*
 * Checks how StringTokenizer splits text, how FilePath normalises and takes apart paths, and how
 * makeParentDirs builds directories on disk. The first two run through tables of input and
 * expected text, with tokens() draining a tokenizer until it throws. The directory test works in a
 * scratch tree, which it removes at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>
#include <vector>
#include "TestSupport.h"
#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/StringTokenizer.h"

namespace {

// All tokens, then whether the tokenizer ended with a NoSuchElementException.
std::vector<std::string> tokens(StringTokenizer& t, const char* delims, bool& endedProperly) {
    std::vector<std::string> out;
    endedProperly = false;
    // The bound stops a tokenizer that does not throw at its end. After 100 tokens the loop gives
    // up with endedProperly still false.
    for (int guard = 0; guard < 100; guard++) {
        try {
            out.push_back(t.nextToken(delims));
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            // An exception of another type ends the loop too, but leaves the flag false.
            endedProperly = dynamic_cast<NoSuchElementException*>(e.get()) != nullptr;
            break;
        }
    }
    return out;
}

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(StringTokenizer, SplitsOnDelimiterSets) {
    using V = std::vector<std::string>;
    // An empty set on a fresh tokenizer means white space, form feed included. Runs of delimiters,
    // and those at either end, give no empty tokens: "one,two,,three," yields three.
    struct Case {
        const char* text;
        const char* delims;
        V expected;
    } cases[] = {
        {"a  b", "", {"a", "b"}},
        {" \t\r\n\fa\fb\r\n", "", {"a", "b"}},
        {"", "", {}},
        {" \t ", "", {}},
        {"one,two,,three,", ",", {"one", "two", "three"}},
        {"k=v w", "=", {"k", "v w"}},
    };
    for (const Case& c : cases) {
        StringTokenizer t(c.text);
        bool ended;
        EXPECT_EQ(tokens(t, c.delims, ended), c.expected) << "<" << c.text << ">";
        EXPECT_TRUE(ended) << "<" << c.text << ">";
    }
}

TEST(StringTokenizer, DelimitersCanChangeBetweenTokensAndTokensStayValid) {
    StringTokenizer t("GET /a b?c HTTP/1.0");
    const char* method = t.nextToken();
    // The space after "GET" is no delimiter under the new set, so it stays at the front of this
    // token: " /a b".
    const char* path = t.nextToken("?");  // replaces the set
    const char* query = t.nextToken("");  // keeps "?"
    EXPECT_STREQ(method, "GET");
    EXPECT_STREQ(path, " /a b");
    EXPECT_STREQ(query, "c HTTP/1.0");
    EXPECT_STREQ(method, "GET");  // earlier tokens are still intact
    EXPECT_FALSE(t.hasMoreTokens());
}

TEST(FilePath, NormalisesTrailingSlashes) {
    // Slashes at the end go, except that a path of slashes alone keeps one. Double slashes inside
    // a path stay, as in "/a//b".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/"}, {"//", "/"}, {"/tmp//", "/tmp"}, {"/var/spool/", "/var/spool"}, {"rel/dir/", "rel/dir"},
        {"", ""},   {"a", "a"},  {"/a//b", "/a//b"},
    };
    for (const Case& c : cases) {
        FilePath p(c.in);
        EXPECT_STREQ(p.c_str(), c.out) << "<" << c.in << ">";
    }
    FilePath joined(String::tmp->append("/var/spool")->append("/")->append("s1/"), true);
    EXPECT_STREQ(joined.c_str(), "/var/spool/s1");
}

TEST(FilePath, NameAndParent) {
    // The root has an empty name and is its own parent. A relative name without a slash also has
    // "/" as its parent, while "dir/sub/" loses its last slash first and gives "sub" in "dir".
    struct Case {
        const char* path;
        const char* name;
        const char* parent;
    } cases[] = {
        {"/var/spool/file.iso", "file.iso", "/var/spool"},
        {"/etc", "etc", "/"},
        {"/", "", "/"},
        {"plain", "plain", "/"},
        {"dir/sub/", "sub", "dir"},
    };
    for (const Case& c : cases) {
        FilePath p(c.path);
        EXPECT_STREQ(p.getName()->c_str(), c.name) << c.path;
        EXPECT_STREQ(p.getParent()->c_str(), c.parent) << c.path;
        EXPECT_EQ(p.getName(), p.getName());  // computed once
    }
    FilePath p("/x/y");
    // instanceOf answers for the class itself and for its bases.
    EXPECT_TRUE(p.instanceOf("FilePath"));
    EXPECT_TRUE(p.instanceOf("String"));
    EXPECT_TRUE(p.instanceOf("Object"));
}

TEST(FilePath, MakeParentDirsCreatesAllButTheLast) {
    std::string dir = testsupport::makeScratchDir();
    ASSERT_FALSE(dir.empty());
    std::string file = dir + "/a/b/c/file.txt";
    makeParentDirs(file.c_str());
    EXPECT_TRUE(isDir(dir + "/a/b/c"));
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0);  // the last component is not created
    ASSERT_EQ(stat((dir + "/a").c_str(), &st), 0);
    // Looks at the group and other bits alone, so a umask that also takes owner bits away does not
    // matter here.
    EXPECT_EQ(st.st_mode & 0077, 0u);  // 0700 (less the umask)
    makeParentDirs(file.c_str());      // existing directories are fine

    // Paths longer than 1024 bytes work too.
    std::string deep = dir;
    while (deep.size() < 1500) deep += "/0123456789";
    makeParentDirs((deep + "/leaf").c_str());
    EXPECT_TRUE(isDir(deep));
    testsupport::removeTree(dir);
}
