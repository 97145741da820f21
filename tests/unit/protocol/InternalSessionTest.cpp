// A command session the daemon drives itself: logged in as the caller it
// was started for (or anonymous), counted as a connection of the caller's
// address while it runs, and ended like a client that disconnects when
// its driver goes.
#include "protocol/InternalSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "ProtocolTestSupport.h"
#include "protocol/Connections.h"

namespace {

using prototest::ScratchConfig;

bool endsWithin(InternalSession& s, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!s.ended()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(InternalSession, LoggedInAsItsCallerOrAnonymous) {
    ScratchConfig config({{"anonymousUse", "on"}, {"defaultPriority", "2"}, {"adminAccounts", "alice"}});
    struct Case {
        const char* account;
        const char* line;
        const char* reply;
    } cases[] = {
        // The account's rights without a password: an admin's priority, its tokens.
        {"alice", "setPriority 9", "OK "},
        {"alice", "listTokens", "OK "},
        {"bob", "setPriority 9", "ERR priority above the default not permitted"},
        {"bob", "listTokens", "OK "},
        {"", "setPriority 9", "ERR priority above the default not permitted"},
        {"", "listTokens", "ERR Not logged in."},
    };
    for (const Case& c : cases) {
        InternalSession s("10.1.2.3", c.account);
        InternalSession::Reply greeting;
        ASSERT_TRUE(s.start(greeting, 10)) << greeting.text;
        EXPECT_EQ(greeting.text, "connected");
        EXPECT_FALSE(greeting.lines.empty());
        ASSERT_TRUE(s.command("setProtocol 6", 10).ok);
        InternalSession::Reply r = s.command(c.line, 10);
        EXPECT_EQ((r.ok ? "OK " : "ERR ") + r.text, c.reply) << c.account << ": " << c.line;
        EXPECT_TRUE(s.command("quit", 10).ok);
        s.close();
        EXPECT_TRUE(s.ended());
    }
}

TEST(InternalSession, TakesAPlaceOfItsCallersAddressUntilItsDriverGoes) {
    ScratchConfig config(std::map<std::string, std::string>{{"maxClientsPerAddress", "1"}});
    InternalSession first("10.9.9.9", "alice");
    InternalSession::Reply greeting;
    ASSERT_TRUE(first.start(greeting, 10)) << greeting.text;
    EXPECT_EQ(Connections::fromAddress("10.9.9.9"), 1);
    EXPECT_EQ(Connections::fromAddress("unknown"), 0);
    // Another address has its own places.
    InternalSession other("10.9.9.8", "alice");
    ASSERT_TRUE(other.start(greeting, 10)) << greeting.text;
    // The driver leaves without a word: the session ends as a client gone.
    first.close();
    EXPECT_TRUE(endsWithin(first, 10));
    EXPECT_EQ(Connections::fromAddress("10.9.9.9"), 0);
    InternalSession again("10.9.9.9", "alice");
    ASSERT_TRUE(again.start(greeting, 10)) << greeting.text;
    EXPECT_EQ(Connections::fromAddress("10.9.9.9"), 1);
    again.close();
    other.close();
    EXPECT_EQ(Connections::fromAddress("10.9.9.9"), 0);
    EXPECT_EQ(Connections::fromAddress("10.9.9.8"), 0);
}

TEST(InternalSession, RepliesThatDoNotComeEndTheWait) {
    ScratchConfig config;
    InternalSession s("10.1.1.1", "alice");
    InternalSession::Reply greeting;
    ASSERT_TRUE(s.start(greeting, 10));
    // A command line without its end: no reply comes, and the wait has a limit.
    ASSERT_TRUE(s.sendBytes("noop", 4, 5));
    InternalSession::Reply r = s.readReply(1);
    EXPECT_TRUE(r.ended);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(s.sendBytes("\n", 1, 5));
    EXPECT_TRUE(s.readReply(10).ok);
    InternalSession::Reply none;
    EXPECT_EQ(s.waitForJob(0, none), "");
    s.close();
    EXPECT_FALSE(s.command("noop", 1).ok);
}

}  // namespace
