// The names of the sessions the API keeps for anonymous callers: fresh ones
// are told apart from every other session name, which an anonymous caller
// must never reach.
#include "web/SessionNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(SessionNames, FreshAnonymousNamesAreKnownAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        std::string name = freshAnonymousSessionName();
        EXPECT_TRUE(isAnonymousSessionName(name)) << name;
        EXPECT_EQ(name.size(), 36u) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(SessionNames, OtherNamesAreNoAnonymousSessions) {
    for (const char* name : {"", "0042", "anon", "api0123456789abcdef01234567", "photos",
                             // one digit short, one too many, a letter beyond f, another prefix
                             "anon0123456789abcdef0123456789abcde", "anon0123456789abcdef0123456789abcdef0",
                             "anon0123456789abcdef0123456789abcdeg", "anom0123456789abcdef0123456789abcdef"})
        EXPECT_FALSE(isAnonymousSessionName(name)) << name;
    EXPECT_TRUE(isAnonymousSessionName("anon0123456789abcdef0123456789abcdef"));
}

}  // namespace
