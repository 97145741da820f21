/*
 * Tests Accounts on a scratch file with one "id:hash:mail" record per line. The fixture supplies
 * the path but no file, so a test either adds accounts or writes raw lines to get forms that add()
 * would not produce. Results are read back through the class and from the file itself, since much
 * of what matters is which bytes remain after a change or a failure. The last test lowers the
 * process's file size limit to make writes fail part way.
 */
#include <gtest/gtest.h>

#include <crypt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "ProtocolTestSupport.h"
#include "foundation/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/PasswordHash.h"

namespace {

// Gives the message of a thrown Exception, or a marker text that matches none of the expected
// messages.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return e->getMessage();
    }
    return "<no exception>";
}

class AccountsTest : public ::testing::Test {
protected:
    // The order of the members matters: path is made from config, and accounts from path.
    prototest::ScratchConfig config;
    std::string path = config.etc() + "/accounts";
    Accounts accounts{path.c_str()};
};

TEST_F(AccountsTest, AddThenCheckWithPlainPassword) {
    // add() stores the hash it is given, so the caller has to hash the password first.
    accounts.add("alice", PasswordHash::make("wonderland").c_str(), "alice@example.invalid");
    EXPECT_NO_THROW(accounts.checkPassword("alice", "wonderland"));
    EXPECT_EQ(errorOf([&] { accounts.checkPassword("alice", "wrong"); }), "Invalid password.");
    EXPECT_EQ(errorOf([&] { accounts.checkPassword("bob", "wonderland"); }), "Unknown user.");
    EXPECT_EQ(errorOf([&] { accounts.add("alice", "x", ""); }), "ID already in use.");
    std::string text = prototest::readFile(path);
    EXPECT_EQ(text.find("wonderland"), std::string::npos) << "the file holds no plain password";
    // rfind with position 0 tests for a prefix: the record starts with the ID, and its hash starts
    // with "$".
    EXPECT_EQ(text.rfind("alice:$", 0), 0u);
    EXPECT_NE(text.find(":alice@example.invalid\n"), std::string::npos);
}

TEST_F(AccountsTest, IDsWhoseSessionsWouldShareASpoolNameAreTaken) {
    // Each pair keeps its sessions under one spool name: "-" and "/" fold to
    // "_", and only the first 63 characters count.
    const std::string long63(63, 'n');
    // In the third pair the IDs differ at character 64 alone, beyond the part that counts.
    const std::pair<std::string, std::string> pairs[] = {
        {"build-bot", "build_bot"}, {"co/op", "co-op"}, {long63 + "x", long63 + "y"}, {"x_y", "x/y"}};
    for (const auto& [first, second] : pairs) {
        accounts.add(first.c_str(), "h", "");
        EXPECT_EQ(errorOf([&] { accounts.add(second.c_str(), "h", ""); }), "ID already in use.") << second;
    }
    // The longer ID was added in the loop. Its first 63 characters are exactly this ID, so the two
    // would share a name.
    EXPECT_EQ(errorOf([&] { accounts.add(long63.c_str(), "h", ""); }), "ID already in use.")
        << "the first 63 characters of a longer ID";
    // One ID being the start of another is no clash as long as the shorter one is under 63
    // characters.
    EXPECT_NO_THROW(accounts.add("build_bot2", "h", ""));
    EXPECT_EQ(prototest::readFile(path).find("build_bot:"), std::string::npos);
}

TEST_F(AccountsTest, SeparatorsInFieldsBecomeUnderscores) {
    // A colon would shift the fields, and a line break would start a new record, so each becomes
    // "_" in whichever field it stands.
    accounts.add("a:b", "hash\nwith:break", "m:a\ril");
    EXPECT_EQ(prototest::readFile(path), "a_b:hash_with_break:m_a_il\n");
    char hash[64], mail[64];
    // Look-ups replace ":" the same way, so the ":" form finds the record.
    EXPECT_EQ(accounts.getByID("a:b", hash, mail, sizeof hash), 0);
    EXPECT_STREQ(hash, "hash_with_break");
    EXPECT_STREQ(mail, "m_a_il");
}

TEST_F(AccountsTest, FirstOfTwoLinesIsUsedAndChangesActOnBoth) {
    prototest::writeFile(path, "carol:first:one@x\nother:zz:\ncarol:second:two@x\n");
    char hash[64], mail[64];
    ASSERT_EQ(accounts.getByID("carol", hash, mail, sizeof hash), 0);
    EXPECT_STREQ(hash, "first");
    EXPECT_STREQ(mail, "one@x");
    // Both lines are replaced by the record of the first with the new hash, so the second line's
    // own mail, two@x, gives way to one@x.
    accounts.setPassword("carol", "new");
    EXPECT_EQ(prototest::readFile(path), "carol:new:one@x\nother:zz:\ncarol:new:one@x\n");
    // Both lines must go, or the second would become the valid record for carol.
    accounts.remove("carol");
    EXPECT_EQ(prototest::readFile(path), "other:zz:\n");
    // An unknown ID leaves the file alone.
    accounts.setPassword("nobody", "h");
    EXPECT_EQ(prototest::readFile(path), "other:zz:\n");
}

TEST_F(AccountsTest, LinesWithEmptyFieldsAreSkippedAndMailMayBeEmpty) {
    // A line without an ID or a hash is no account, so "noh" is not found. The mail may be empty,
    // and even its colon may be missing, as for dave.
    prototest::writeFile(path, ":nohash:\nnoh::x\ndave:h1\nerin:h2:\nfrank:h3");
    char hash[64], mail[64];
    EXPECT_NE(accounts.getByID("noh", hash, mail, sizeof hash), 0);
    EXPECT_EQ(accounts.getByID("dave", hash, mail, sizeof hash), 0);
    EXPECT_STREQ(hash, "h1");
    EXPECT_STREQ(mail, "");
    EXPECT_EQ(accounts.getByID("erin", hash, mail, sizeof hash), 0);
    EXPECT_STREQ(hash, "h2");
    // The last line lacks its line feed: removing it still works.
    accounts.remove("frank");
    // The skipped lines are no accounts, but a rewrite still keeps them.
    EXPECT_EQ(prototest::readFile(path), ":nohash:\nnoh::x\ndave:h1\nerin:h2:\n");
}

TEST_F(AccountsTest, OutputsAreCutToSize) {
    prototest::writeFile(path, "gina:0123456789012345678901234567890:mail@example.invalid\n");
    // One size serves both buffers and includes the final zero byte: with 20, the 31-digit hash
    // and the 20-character mail are each cut to 19 characters. A size of 19 is refused with an
    // exception.
    char hash[20], mail[20];
    ASSERT_EQ(accounts.getByID("gina", hash, mail, 20), 0);
    EXPECT_STREQ(hash, "0123456789012345678");
    EXPECT_STREQ(mail, "mail@example.invali");
    EXPECT_EQ(errorOf([&] { accounts.getByID("gina", hash, mail, 19); }), "Accounts::getByID: size = 19.");
}

TEST_F(AccountsTest, MissingFileIsReported) {
    // The fixture has made no file yet. Checking and removing both report that, while add() below
    // creates it.
    EXPECT_EQ(errorOf([&] { accounts.checkPassword("x", "y"); }), "Cannot open " + path + ".");
    EXPECT_EQ(errorOf([&] { accounts.remove("x"); }), "Cannot open " + path);
    // Adding makes the file, readable by its owner only even under a lax umask.
    mode_t old = umask(022);
    accounts.add("first", "h", "");
    umask(old);
    EXPECT_EQ(prototest::readFile(path), "first:h:\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountsTest, OldFormLinesStillLogIn) {
    struct crypt_data data = {};
    // crypt_r puts the two salt characters in front of its result. The old form leaves them out,
    // so the check has to supply the same salt itself.
    std::string old = std::string(crypt_r("oldpass1", "q7", &data)).substr(2);
    prototest::writeFile(path, "henry:" + old + ":\n");
    EXPECT_NO_THROW(accounts.checkPassword("henry", "oldpass1"));
    EXPECT_EQ(errorOf([&] { accounts.checkPassword("henry", "oldpass2"); }), "Invalid password.");
}

}  // namespace

// Every change the disk refuses leaves the file as it was: no cut record at
// the end, no half-written rewrite.
TEST_F(AccountsTest, ChangesTheDiskRefusesLeaveTheFileAsItWas) {
    accounts.add("alice", PasswordHash::make("wonderland").c_str(), "alice@example.invalid");
    accounts.add("bob", PasswordHash::make("builder").c_str(), "bob@example.invalid");
    // Each case below must leave exactly these bytes, so the next one starts from the same file.
    const std::string before = prototest::readFile(path);
    struct Case {
        const char* name;
        std::function<void()> change;
        rlim_t limit;  // bytes any file may reach
        const char* error;
    };
    const Case cases[] = {
        // The record is cut after ten bytes, then taken back.
        {"add", [&] { accounts.add("carol", PasswordHash::make("x").c_str(), "carol@example.invalid"); },
         before.size() + 10, "Cannot write to the accounts file."},
        {"setPassword", [&] { accounts.setPassword("alice", PasswordHash::make("new").c_str()); }, 40, "Cannot write "},
        {"remove", [&] { accounts.remove("bob"); }, 40, "Cannot write "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string error;
        {
            // The way a full disk refuses the write, for any user.
            struct rlimit saved {};
            getrlimit(RLIMIT_FSIZE, &saved);
            // By default this signal ends the process. When it is ignored, the write fails with an
            // error that the code under test can report.
            void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
            struct rlimit r = saved;
            // Lowering the soft limit alone allows it to be raised again without privileges.
            r.rlim_cur = k.limit;
            setrlimit(RLIMIT_FSIZE, &r);
            error = errorOf(k.change);
            // The limit holds for every file the process writes, so it is lifted before the
            // results are checked and reported.
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, oldHandler);
        }
        // Compares the start of the message only, because the rewrite errors go on after "Cannot
        // write ".
        EXPECT_EQ(error.rfind(k.error, 0), 0u) << error;
        EXPECT_EQ(prototest::readFile(path), before);
    }
    // After three refused changes both accounts still log in with their first passwords.
    EXPECT_NO_THROW(accounts.checkPassword("alice", "wonderland"));
    EXPECT_NO_THROW(accounts.checkPassword("bob", "builder"));
}
