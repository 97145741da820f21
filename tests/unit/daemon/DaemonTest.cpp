// Role choice, usage text, the account tools and the date text of the log.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "daemon/Daemon.h"
#include "foundation/Exception.h"
#include "foundation/String.h"
#include "protocol/Accounts.h"

namespace {

// Flushing and rewinding turn a stream that was just written into one that can be read from its
// start; C requires such a step between output and input on the same stream. The text is appended
// by length, so a zero byte would not end it early.
std::string readAll(FILE* f) {
    fflush(f);
    rewind(f);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// Deleter for unique_ptr, so a stream is closed on each way out of a test, including an ASSERT
// that returns early. Closing a stream from tmpfile also deletes its file.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Plays the part of stdin for the tools. The rewind puts the position back at the start; without
// it the tool would meet end of file at once. An empty text gives just that, an input with no line
// at all.
FilePtr inputOf(const std::string& text) {
    FilePtr f(tmpfile());
    fwrite(text.data(), 1, text.size(), f.get());
    rewind(f.get());
    return f;
}

}  // namespace

// The tool name has to be the very end of argv[0]: a directory in front is accepted, while
// "Brnpasswd.old" has text after the name and gives SERVER. SERVER is also the result for an empty
// name.
TEST(DaemonRole, ChosenByTheEndOfTheProgramName) {
    struct {
        const char* argv0;
        Daemon::Role role;
    } cases[] = {
        {"Brnpasswd", Daemon::PASSWD_TOOL},     {"/usr/sbin/Brnpasswd", Daemon::PASSWD_TOOL},
        {"./Brnuseradd", Daemon::USERADD_TOOL}, {"/usr/sbin/Burnerd", Daemon::SERVER},
        {"Brnpasswd.old", Daemon::SERVER},      {"", Daemon::SERVER},
    };
    for (auto& k : cases) EXPECT_EQ(Daemon::roleOf(k.argv0), k.role) << k.argv0;
}

TEST(DaemonUsage, VersionAndOptions) {
    FilePtr out(tmpfile());
    Daemon::printUsage(out.get(), "/opt/Burnerd");
    EXPECT_EQ(readAll(out.get()),
              "Burnerd Pro 2.7.3\n\nUsage: /opt/Burnerd [options]\n"
              "\t--config=FILE\tthe configuration file to use\n"
              "\t--fg\t\tdo not go to the background\n"
              "\t--stdout\twrite the log to stdout\n\n");
}

TEST(DaemonUsage, DateTimeTextHasPaddedFields) {
    // The caller owns the returned String, hence the unique_ptr.
    std::unique_ptr<String> t(Daemon::dateTimeText());
    // regex_match must cover the whole text, so seconds or a trailing newline would fail. Only the
    // shape is checked: "2026-03-11 07:08" fits, "2026-3-11 7:08" does not.
    EXPECT_TRUE(std::regex_match(t->str(), std::regex("[0-9]{4}-[0-1][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]")))
        << t->c_str();
}

// Gives each test an empty configuration directory and points CONFIGDIR at it, so that the tools
// and the accounts() helper work on the same accounts file and no test sees the users of another.
class AccountTool : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char tmpl[] = "/tmp/burnerd-accounts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("CONFIGDIR", dir.c_str(), 1);
        unsetenv("BurnerdConfig");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        // The result is looked at but decides nothing: a directory left behind does not fail the
        // test.
        if (system(cmd.c_str()) != 0) {
        }
        unsetenv("CONFIGDIR");
    }

    // Runs a tool in this process, with temporary files in place of stdin and stdout. The return
    // value is the tool's exit code; output is replaced, not appended to, so one string can serve
    // several runs.
    int run(Daemon::Role role, std::vector<const char*> args, const std::string& input, std::string& output) {
        FilePtr in = inputOf(input);
        FilePtr out(tmpfile());
        std::vector<char*> argv;
        for (const char* a : args) argv.push_back(const_cast<char*>(a));
        int rc = Daemon::runAccountTool(role, (int)argv.size(), argv.data(), in.get(), out.get());
        output = readAll(out.get());
        return rc;
    }

    // Reads the file anew on each call, so results from before and after a run can be compared. A
    // file that is not there gives an empty string.
    std::string accounts() {
        std::ifstream f(dir + "/accounts");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir;
};

TEST_F(AccountTool, WithoutUserIdPrintsUsageAndFails) {
    std::string out;
    EXPECT_EQ(run(Daemon::PASSWD_TOOL, {"/usr/sbin/Brnpasswd"}, "", out), 1);
    EXPECT_EQ(out, "Usage: /usr/sbin/Brnpasswd <userid>\n");
    EXPECT_EQ(run(Daemon::USERADD_TOOL, {"Brnuseradd"}, "", out), 1);
    EXPECT_EQ(out, "Usage: Brnuseradd <userid>\n");
}

TEST_F(AccountTool, AddThenChangePassword) {
    std::string out;
    ASSERT_EQ(run(Daemon::USERADD_TOOL, {"Brnuseradd", "alice"}, "first-pw\n", out), 0) << out;
    EXPECT_EQ(out, "Enter password for alice: ");
    std::string after = accounts();
    // rfind with position 0 can match only at the start, so this asks whether the file begins with
    // the user's entry.
    ASSERT_EQ(after.rfind("alice:", 0), 0u) << after;
    EXPECT_EQ(after.find("first-pw"), std::string::npos);
    EXPECT_EQ(after.back(), '\n');
    EXPECT_EQ(after.substr(after.size() - 2), ":\n");  // empty mail field

    // The password is prompted for before the refusal is printed, which is why the expected output
    // holds both texts on one line.
    EXPECT_EQ(run(Daemon::USERADD_TOOL, {"Brnuseradd", "alice"}, "again\n", out), 1);
    EXPECT_EQ(out, "Enter password for alice: ID already in use.\n");

    ASSERT_EQ(run(Daemon::PASSWD_TOOL, {"Brnpasswd", "alice"}, "second-pw\n", out), 0) << out;
    EXPECT_EQ(out, "Enter new password for alice: ");
    std::string changed = accounts();
    EXPECT_EQ(changed.rfind("alice:", 0), 0u);
    EXPECT_NE(changed, after);
}

TEST_F(AccountTool, BadInputIsRefused) {
    std::string out;
    // A successful first user puts an entry in the accounts file, so the final search for "bob"
    // reads a file with content.
    ASSERT_EQ(run(Daemon::USERADD_TOOL, {"Brnuseradd", "carol"}, "pw\n", out), 0) << out;
    struct {
        Daemon::Role role;
        const char* user;
        const char* input;
        const char* message;
    } cases[] = {
        {Daemon::PASSWD_TOOL, "nobody-here", "pw\n", "Unknown user."},
        {Daemon::USERADD_TOOL, "bob", "", "No password given."},
    };
    for (auto& k : cases) {
        EXPECT_EQ(run(k.role, {"tool", k.user}, k.input, out), 1) << k.input;
        EXPECT_NE(out.find(std::string(k.message) + "\n"), std::string::npos) << out;
    }
    // The refused run must not leave a half-made entry behind.
    EXPECT_EQ(accounts().find("bob"), std::string::npos);
}

TEST_F(AccountTool, LongPasswordsAreKeptWhole) {
    std::string out;
    // The first 19 characters are "a pass phrase well " with its final space. If passwords were
    // cut at 19, the full phrase and this prefix would be equal and the second check would let it
    // in.
    std::string pw = "a pass phrase well beyond nineteen characters";
    ASSERT_EQ(run(Daemon::USERADD_TOOL, {"tool", "dora"}, pw + "\n", out), 0) << out;
    Accounts accounts((dir + "/accounts").c_str());
    EXPECT_NO_THROW(accounts.checkPassword("dora", pw.c_str()));
    try {
        accounts.checkPassword("dora", pw.substr(0, 19).c_str());
        ADD_FAILURE() << "a cut password must not log in";
    } catch (Exception* raw) {
        // Exceptions are thrown as pointers; the ExceptionPtr takes this one over. Landing here is
        // the expected result.
        ExceptionPtr e(raw);
    }
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The test needs a finite hard limit to compare with, and one not below the 64 that it sets as
    // the soft limit.
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
    struct rlimit low = saved;
    // Only the soft limit goes down. The hard one stays, since a process without privilege could
    // not raise it again.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    long now = Daemon::raiseDescriptorLimit();
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    // The limit holds for the whole process, so it is put back before the results are judged.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(after.rlim_cur, saved.rlim_max);
    EXPECT_EQ(now, (long)saved.rlim_max);
}

TEST(DescriptorLimit, ConnectionCapLeavesRoomForTheJobs) {
    const int reserve = Daemon::kJobDescriptors + Daemon::kRefusalRoom;
    // The cap is the smaller of the configured number and the limit less the reserve, but at least
    // 1. A limit of 999 + reserve leaves 999, below the configured 1000; a limit equal to the
    // reserve leaves 0, which becomes 1. With -1 the configured number stands as it is.
    struct {
        int configured;
        long limit;
        int cap;
    } cases[] = {
        {1000, 1048576, 1000},         // plenty of descriptors
        {1000, 1024, 1024 - reserve},  // the usual soft limit
        {1000, 1000 + reserve, 1000},  // just enough
        {1000, 999 + reserve, 999},
        {1000, reserve, 1},                 // never below one
        {1000, -1, 1000},                   // limit unknown
        {INT32_MAX, 4096, 4096 - reserve},  // no cap of its own
    };
    for (auto& k : cases)
        EXPECT_EQ(Daemon::connectionCap(k.configured, k.limit), k.cap) << k.configured << " " << k.limit;
}
