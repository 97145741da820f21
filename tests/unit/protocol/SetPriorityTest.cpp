// setPriority: its HINT in the greeting, its replies by who asks, and the
// option it leaves for the session's next job.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "protocol/Accounts.h"
#include "protocol/PasswordHash.h"
#include "protocol/ServerPro.h"

namespace {

using prototest::ClientLink;
using prototest::ScratchConfig;

ClientLink::Factory pro() {
    return [](Socket* s) -> Server* { return new ServerPro(s); };
}

// The default priority is 5 and the admins are root and alice, written with extra blanks and a tab
// to show that the item is split at any run of white space.
class SetPriority : public ::testing::Test {
protected:
    // "al" is a prefix of an admin's name, "bob" a name the item does not hold.
    SetPriority() : config({{"defaultPriority", "5"}, {"adminAccounts", " root  alice\t"}}) {}
    void SetUp() override {
        // All three accounts share one password, so the name alone makes the difference between
        // the cases.
        std::string hash = PasswordHash::make("secret");
        prototest::writeFile(config.etc() + "/accounts",
                             "alice:" + hash + ":a@x\nal:" + hash + ":al@x\nbob:" + hash + ":b@x\n");
        Accounts::renew();
    }
    void TearDown() override { Accounts::clear(); }
    ScratchConfig config;
};

TEST_F(SetPriority, TheGreetingAnnouncesItAmongTheCapabilities) {
    ClientLink link(pro());
    std::vector<std::string> g = link.greeting();
    auto pos = [&](const std::string& l) { return std::find(g.begin(), g.end(), l) - g.begin(); };
    // A missing line would get the position g.size() from pos, so its presence is asserted before
    // the order is compared.
    ASSERT_EQ(std::count(g.begin(), g.end(), "HINT setPriority"), 1);
    EXPECT_LT(pos("HINT maxMBTransferPerProject 800"), pos("HINT setPriority"));
    EXPECT_LT(pos("HINT setPriority"), pos("HINT verify=2"));
    EXPECT_EQ(g.back(), "OK connected");
}

// Two limits are at work. The argument must be a plain number from 0 to 9 for everyone, and above
// the default of 5 only a checked admin gets through. 4294967303 is 2^32 + 7: cut to 32 bits it
// would pass as 7, so it has to be refused as a whole.
TEST_F(SetPriority, RepliesByWhoAsksAndLeavesTheOptionForTheNextJob) {
    struct Case {
        const char* login;  // nullptr: anonymous
        const char* line;
        const char* reply;
        int priority;  // the option afterwards
    } cases[] = {
        {nullptr, "setPriority 0", "OK ", 0},
        {nullptr, "setPriority 5", "OK ", 5},
        {nullptr, "setPriority 6", "ERR priority above the default not permitted", 5},
        {nullptr, "setPriority 9", "ERR priority above the default not permitted", 5},
        {"bob", "setPriority 3", "OK ", 3},
        {"bob", "setPriority 9", "ERR priority above the default not permitted", 5},
        {"al", "setPriority 7", "ERR priority above the default not permitted", 5},
        {"alice", "setPriority 9", "OK ", 9},
        {"alice", "SETPRIORITY 6", "OK ", 6},
        {"alice", "setPriority 09", "OK ", 9},
        {"alice", "setPriority 10", "ERR missing or invalid argument", 5},
        {"alice", "setPriority -1", "ERR missing or invalid argument", 5},
        {"alice", "setPriority +7", "ERR missing or invalid argument", 5},
        {"alice", "setPriority 7x", "ERR missing or invalid argument", 5},
        {"alice", "setPriority seven", "ERR missing or invalid argument", 5},
        {"alice", "setPriority", "ERR missing or invalid argument", 5},
        {"alice", "setPriority 7 8", "ERR missing or invalid argument", 5},
        {"alice", "setPriority 4294967303", "ERR missing or invalid argument", 5},
    };
    // Each row has a connection of its own, so the option starts at 5 again and a refused command
    // is expected to leave exactly that.
    for (const Case& c : cases) {
        ClientLink link(pro());
        link.greeting();
        // Protocol 4 makes the login a checked one, without which alice would not count as an
        // admin.
        ASSERT_EQ(link.command("setProtocol 4"), "OK ");
        if (c.login != nullptr) {
            ASSERT_EQ(link.command(std::string("login ") + c.login + " secret"), "OK LOGIN completed");
        }
        EXPECT_EQ(link.server->options.priority, 5) << c.line;
        EXPECT_EQ(link.command(c.line), c.reply) << (c.login ? c.login : "anonymous") << ": " << c.line;
        EXPECT_EQ(link.server->options.priority, c.priority) << (c.login ? c.login : "anonymous") << ": " << c.line;
        // The connection goes on.
        EXPECT_EQ(link.command("noop"), "OK ");
    }
}

TEST_F(SetPriority, ResetOptionsGoesBackToTheDefault) {
    ClientLink link(pro());
    link.greeting();
    ASSERT_EQ(link.command("setProtocol 4"), "OK ");
    ASSERT_EQ(link.command("login alice secret"), "OK LOGIN completed");
    EXPECT_EQ(link.command("setPriority 8"), "OK ");
    EXPECT_EQ(link.command("resetOptions"), "OK ");
    // Back to the configured default of 5, neither to 0 nor to the 8 set before.
    EXPECT_EQ(link.server->options.priority, 5);
    // The check an internal session makes before it sets the option itself.
    EXPECT_EQ(link.server->priorityRefusal(9), nullptr);
    EXPECT_STREQ(link.server->priorityRefusal(10), "missing or invalid argument");
}

TEST_F(SetPriority, AnUncheckedLoginOfAnOldProtocolIsNoAdmin) {
    ClientLink link(pro());
    link.greeting();
    // Protocols below 4 accept any login without a check: the name is no proof.
    ASSERT_EQ(link.command("login alice wrong"), "OK LOGIN completed");
    // The name is in adminAccounts, but the session is not logged in, so the limit for anonymous
    // clients holds.
    EXPECT_EQ(link.command("setPriority 9"), "ERR priority above the default not permitted");
    EXPECT_EQ(link.command("setPriority 5"), "OK ");
}

// Unlike the command, which refuses such values, the configuration item is moved to the nearer end
// of the range: -3 becomes 0 and 12 becomes 9.
TEST(SetPriorityDefault, TheItemIsHeldToTheRange) {
    for (auto [value, expected] : {std::pair{"-3", 0}, {"0", 0}, {"7", 7}, {"12", 9}}) {
        // Built anew in each round and before BurnOptions is used, because the default is taken
        // from the configuration in force at that moment.
        ScratchConfig config(std::map<std::string, std::string>{{"defaultPriority", value}});
        EXPECT_EQ(BurnOptions::defaultPriority(), expected) << value;
        // A newly constructed BurnOptions must start with the same limited value.
        EXPECT_EQ(BurnOptions().priority, expected) << value;
    }
}

}  // namespace
