/*
 * Tests API tokens on two levels. The first tests use TokenStore directly on a path inside a
 * scratch directory and check what is written there and what find, list and revoke make of it. The
 * command tests then send newToken, listTokens and revokeToken over a ClientLink to a ServerPro,
 * and look the result up through TokenStore::current(). The last test covers
 * LoginCheck::accountExists, which depends on the accounts file or, with PAM on, on the system's
 * accounts. Wherever accounts matter, the file is written first and Accounts::renew() called after
 * it.
 */
#include "protocol/TokenStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "foundation/Exception.h"
#include "protocol/LoginCheck.h"
#include "protocol/PasswordHash.h"
#include "protocol/ServerPro.h"

namespace {

using prototest::ClientLink;
using prototest::ScratchConfig;

// Exceptions are thrown as pointers here, so the caught one is handed to an ExceptionPtr, and its
// text is copied into the result while that still lives. A call that does not throw yields a text
// that matches no expected message, so the comparison fails visibly.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return e->getMessage();
    }
    return "<no exception>";
}

TEST(TokenStore, KeepsOnlyHashesAndFindsEachUsersOwn) {
    ScratchConfig config;
    TokenStore store(config.dir + "/log/api-tokens");
    std::string a = store.create("alice", "ci", 1000);
    std::string b = store.create("bob", "ci", 1001);
    std::string a2 = store.create("alice", "backup.job-2", 1002);
    EXPECT_EQ(a.rfind(TokenStore::kPrefix, 0), 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, a2);

    std::string text = prototest::readFile(store.getPath());
    for (const std::string& t : {a, b, a2}) {
        EXPECT_EQ(text.find(t), std::string::npos);
        EXPECT_EQ(text.find(t.substr(4)), std::string::npos);  // not even without its prefix
        EXPECT_NE(text.find(TokenStore::hash(t)), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(stat(store.getPath().c_str(), &st), 0);
    // The mask drops the file type bits; what remains says that only the owner may read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string user;
    EXPECT_TRUE(store.find(a, user));
    EXPECT_EQ(user, "alice");
    EXPECT_TRUE(store.find(b, user));
    EXPECT_EQ(user, "bob");
    // Tries nothing, the bare prefix, one character too few, one too many, and the stored hash
    // itself, which must not work as a token. Each try opens a new store on the same path, so the
    // answer rests on the file and not on what the first store may remember.
    for (const std::string& wrong : {std::string(), std::string("brn_"), a.substr(0, a.size() - 1), a + "0",
                                     "brn_" + std::string(64, '0'), TokenStore::hash(a)})
        EXPECT_FALSE(TokenStore(store.getPath()).find(wrong, user)) << wrong;

    // The order is that of creation. Bob's "ci", made at 1001 between the two, is left out
    // although it shares its name with one of them.
    std::vector<TokenStore::Entry> mine = store.list("alice");
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].name, "ci");
    EXPECT_EQ(mine[0].created, 1000);
    EXPECT_EQ(mine[1].name, "backup.job-2");
    EXPECT_TRUE(store.list("carol").empty());

    // Revoking is per user: bob's "ci" stays when alice revokes hers.
    EXPECT_EQ(message([&] { store.revoke("carol", "ci"); }), "no token ci");
    store.revoke("alice", "ci");
    EXPECT_FALSE(store.find(a, user));
    EXPECT_TRUE(store.find(b, user));
    EXPECT_TRUE(store.find(a2, user));
    EXPECT_EQ(message([&] { store.revoke("alice", "ci"); }), "no token ci");
    // The name is free again, and the new token is another one.
    std::string again = store.create("alice", "ci", 1003);
    EXPECT_NE(again, a);
    // The old token stays dead although its name is in use again, because the hash stored under
    // that name is now another one.
    EXPECT_FALSE(store.find(a, user));
}

TEST(TokenStore, RefusesBadNamesDuplicatesAndTooMany) {
    ScratchConfig config;
    TokenStore store(config.dir + "/log/api-tokens");
    // Besides empty, separator and non-ASCII names, two cases mark limits: 65 characters is one
    // more than the 64 accepted below, and a name may not begin like a token.
    for (const std::string& bad :
         {std::string(), std::string("a b"), std::string("a/b"), std::string("x:y"), std::string(65, 'n'),
          std::string("brn_lookalike"), std::string("tab\there"), std::string("\xc3\xa4")})
        EXPECT_EQ(message([&] { store.create("alice", bad, 1); }), "invalid token name") << bad;
    EXPECT_TRUE(TokenStore::validName(std::string(64, 'n')));
    store.create("alice", "one", 1);
    EXPECT_EQ(message([&] { store.create("alice", "one", 2); }), "token one already exists");
    // Starts at 1 because "one" already takes a place. With a limit of 3 it would add t1 and t2,
    // filling the limit exactly, so that "more" is the first name too many. The limit counts per
    // user, hence bob still gets his.
    for (size_t i = 1; i < TokenStore::kMaxPerUser; i++) store.create("alice", "t" + std::to_string(i), 3);
    EXPECT_EQ(message([&] { store.create("alice", "more", 4); }), "too many tokens");
    EXPECT_NO_THROW(store.create("bob", "more", 4));
}

TEST(TokenStore, SkipsDamagedLinesAndReportsUnreadableFiles) {
    ScratchConfig config;
    std::string path = config.dir + "/log/api-tokens";
    TokenStore store(path);
    // The user name holds blanks and must come back whole, so a reader of the file cannot take it
    // for a single word.
    std::string token = store.create("user with blanks", "ok", 5);
    std::string good = prototest::readFile(path);
    // In order: no fields at all, an overlong line, a hash that is not hexadecimal, the good line,
    // a negative time, and a last line without a line feed. The good line stands between damaged
    // ones to show that reading goes on after a bad line.
    prototest::writeFile(path, "garbage\n" + std::string(10000, 'x') + "\n" + std::string(64, 'z') + " 1 n u\n" + good +
                                   std::string(64, 'a') + " -1 n u\n" + "cut line");
    std::string user;
    EXPECT_TRUE(store.find(token, user));
    EXPECT_EQ(user, "user with blanks");
    ASSERT_EQ(store.list("user with blanks").size(), 1u);
    // Both well-shaped but damaged lines name the user "u", so an entry here would mean that one
    // of them was accepted.
    EXPECT_TRUE(store.list("u").empty());
    // A directory where the file belongs is an error, never "no tokens".
    TokenStore broken(config.dir + "/log");
    EXPECT_EQ(message([&] { broken.list("x"); }), "Cannot read " + config.dir + "/log.");
}

// Gives each test the accounts alice and bob. Anonymous use is on, so that token commands without
// a login get as far as their own login check instead of the general refusal tested in
// TokenCommandsStrict.
class TokenCommands : public ::testing::Test {
protected:
    void SetUp() override {
        prototest::writeFile(config.etc() + "/accounts", "alice:" + PasswordHash::make("alicepw") + ":a@x\n" +
                                                             "bob:" + PasswordHash::make("bobpw") + ":b@x\n");
        // Has to follow the write, so that the accounts in use are those of this scratch
        // directory.
        Accounts::renew();
    }
    static ClientLink::Factory pro() {
        return [](Socket* s) -> Server* { return new ServerPro(s); };
    }
    ScratchConfig config{std::map<std::string, std::string>{{"anonymousUse", "on"}}};
};

// Three sessions follow one another, so a later one sees only what was stored: alice makes a
// token, bob can neither see nor revoke it, and alice revokes it over a new connection.
TEST_F(TokenCommands, EachUserMakesListsAndRevokesOnlyTheirOwn) {
    std::string token;
    {
        ClientLink link(pro());
        link.greeting();
        // Anonymous sessions have no tokens.
        EXPECT_EQ(link.command("newToken ci"), "ERR Not logged in.");
        EXPECT_EQ(link.command("listTokens"), "ERR Not logged in.");
        EXPECT_EQ(link.command("revokeToken ci"), "ERR Not logged in.");
        // The missing argument is reported before the missing login.
        EXPECT_EQ(link.command("newToken"), "ERR error in command");
        EXPECT_EQ(link.command("setProtocol 6"), "OK ");
        EXPECT_EQ(link.command("login alice alicepw"), "OK LOGIN completed");
        std::string reply = link.command("newToken ci");
        // Asserted, since the next line cuts off the three characters "OK " and takes the rest,
        // prefix included, as the token.
        ASSERT_EQ(reply.rfind("OK brn_", 0), 0u) << reply;
        token = reply.substr(3);
        EXPECT_EQ(link.command("newToken ci"), "ERR token ci already exists");
        EXPECT_EQ(link.command("newToken bad/name"), "ERR invalid token name");
        // A token given in place of a name is refused as a name. The answer "no token ..." would
        // have repeated it.
        EXPECT_EQ(link.command("revokeToken " + token), "ERR invalid token name");
        // The answer has several lines, so it is read with readReply; the comma makes sure that
        // the command is sent first.
        std::vector<std::string> lines = (link.send("listTokens"), link.readReply());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("INFO ci ", 0), 0u);
        EXPECT_EQ(lines[1], "OK ");
        EXPECT_EQ(link.command("quit"), "OK ");
    }
    {
        ClientLink link(pro());
        link.greeting();
        EXPECT_EQ(link.command("setProtocol 6"), "OK ");
        EXPECT_EQ(link.command("login bob bobpw"), "OK LOGIN completed");
        std::vector<std::string> lines = (link.send("listTokens"), link.readReply());
        EXPECT_EQ(lines, std::vector<std::string>{"OK "});
        EXPECT_EQ(link.command("revokeToken ci"), "ERR no token ci");
        EXPECT_EQ(link.command("quit"), "OK ");
    }
    std::string user;
    EXPECT_TRUE(TokenStore::current().find(token, user));
    EXPECT_EQ(user, "alice");
    {
        ClientLink link(pro());
        link.greeting();
        EXPECT_EQ(link.command("setProtocol 6"), "OK ");
        EXPECT_EQ(link.command("login alice alicepw"), "OK LOGIN completed");
        EXPECT_EQ(link.command("revokeToken ci"), "OK ");
        EXPECT_EQ(link.command("quit"), "OK ");
    }
    EXPECT_FALSE(TokenStore::current().find(token, user));
    // Neither the token nor its hash is in the log.
    std::string log = config.logText();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(token.substr(4)), std::string::npos);
    EXPECT_EQ(log.find(TokenStore::hash(token)), std::string::npos);
    // The argument of revokeToken is masked because a token may be given there by mistake, as
    // above; the plain name given to newToken is logged.
    EXPECT_NE(log.find("command: <revokeToken xxxx>"), std::string::npos);
    EXPECT_NE(log.find("command: <newToken ci>"), std::string::npos);
}

TEST(TokenCommandsStrict, RefusedWithoutAnyLoginWhenAnonymousUseIsOff) {
    ScratchConfig strict(std::map<std::string, std::string>{{"anonymousUse", "off"}});
    ClientLink link([](Socket* s) -> Server* { return new ServerPro(s); });
    link.greeting();
    EXPECT_EQ(link.command("newToken ci"), "ERR Anonymous use is not permitted.");
    EXPECT_EQ(link.command("listTokens"), "ERR Anonymous use is not permitted.");
    // Even quit is refused, so the refusal comes before any single command is looked at.
    EXPECT_EQ(link.command("quit"), "ERR Anonymous use is not permitted.");
}

TEST(LoginCheckAccounts, ATokensAccountMustStillBeOneALoginReaches) {
    {
        ScratchConfig config;
        prototest::writeFile(config.etc() + "/accounts", "alice:" + PasswordHash::make("pw") + ":a@x\n");
        Accounts::renew();
        EXPECT_TRUE(LoginCheck::accountExists("alice"));
        // "alic" shows that the whole name has to match, and "root" that a system account does not
        // count while the file is in use.
        for (const char* gone : {"bob", "", "root", "alic"}) EXPECT_FALSE(LoginCheck::accountExists(gone)) << gone;
    }
    {
        // With PAM the accounts are the system's; the file does not count.
        ScratchConfig config(std::map<std::string, std::string>{{"PAM", "on"}});
        prototest::writeFile(config.etc() + "/accounts", "alice:" + PasswordHash::make("pw") + ":a@x\n");
        Accounts::renew();
        EXPECT_TRUE(LoginCheck::accountExists("root"));
        for (const char* gone : {"alice", ":root", "", "no-such-user-brn"})
            EXPECT_FALSE(LoginCheck::accountExists(gone)) << gone;
    }
}

}  // namespace
