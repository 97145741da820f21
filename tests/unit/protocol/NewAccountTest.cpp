/*
 * Drives the newAccount command through a real session and checks its replies, the mail it sends
 * and what is left in the accounts file. MailStandIn puts a small script before the system's mail
 * program on PATH, so the tests can read the password that was mailed and can make the mail fail.
 * It lives in the scratch directory, so it is created after the ScratchConfig and, being destroyed
 * first, restores PATH before that directory is removed.
 */
#include <gtest/gtest.h>

#include <string>

#include "ProtocolTestSupport.h"
#include "protocol/Accounts.h"
#include "protocol/ServerPro.h"

namespace {

using prototest::ClientLink;
using prototest::ScratchConfig;

// A stand-in for the system's mail program, found first on PATH: it
// records its arguments and its input, and fails when told to.
class MailStandIn {
public:
    // The parameter hides the member of the same name, hence this->dir in the body. The script
    // writes one argument per line to args and its standard input to input, and exits with 1 if a
    // file named fail lies beside it.
    explicit MailStandIn(const std::string& dir) : dir(dir + "/mailbin") {
        mkdir(this->dir.c_str(), 0700);
        prototest::writeFile(this->dir + "/mail",
                             "#!/bin/sh\n"
                             "d=$(dirname \"$0\")\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                             "cat > \"$d/input\"\n"
                             "[ -e \"$d/fail\" ] && exit 1\n"
                             "exit 0\n",
                             0700);
        oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        // PATH belongs to the whole process, so the session's thread sees the change too; the old
        // value stays behind the new directory because the script itself needs cat and dirname.
        setenv("PATH", (this->dir + ":" + oldPath).c_str(), 1);
    }
    ~MailStandIn() { setenv("PATH", oldPath.c_str(), 1); }
    // The marker file is not removed again, so every later mail from this directory fails as well.
    void failNext() { prototest::writeFile(dir + "/fail", ""); }
    std::string args() const { return prototest::readFile(dir + "/args"); }
    std::string input() const { return prototest::readFile(dir + "/input"); }

    std::string dir;
    std::string oldPath;
};

ClientLink::Factory pro() {
    return [](Socket* s) -> Server* { return new ServerPro(s); };
}

TEST(NewAccount, MailsAFreshPasswordThatThenLogsIn) {
    ScratchConfig config;
    MailStandIn mail(config.dir);
    ClientLink link(pro());
    link.greeting();
    EXPECT_EQ(link.command("setProtocol 4"), "OK ");
    EXPECT_EQ(link.command("newAccount newbie newbie@example.invalid"), "OK added");
    // The password is not among the arguments; it travels only in the mail's text.
    EXPECT_EQ(mail.args(), "-s\nDiscweaver Account\nnewbie@example.invalid\n");
    std::string input = mail.input();
    ASSERT_EQ(input.rfind("User: newbie, Password: ", 0), 0u) << input;
    std::string password = input.substr(strlen("User: newbie, Password: "));
    // Eight letters and the line feed, which is taken off before the password is used to log in.
    ASSERT_EQ(password.size(), 9u);
    EXPECT_EQ(password.back(), '\n');
    password.pop_back();
    for (char c : password) EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;
    EXPECT_EQ(link.command("login newbie " + password), "OK LOGIN completed");
    EXPECT_EQ(link.command("newAccount newbie other@example.invalid"), "ERR ID already in use.");
    EXPECT_EQ(link.command("quit"), "OK ");
    link.finish();
    // The session is ended and destroyed before its files are examined.
    link.server.reset();
    std::string accounts = prototest::readFile(config.etc() + "/accounts");
    // Neither the accounts file nor the log, though it is written at level 9, may hold the
    // password in plain text.
    EXPECT_EQ(accounts.find(password), std::string::npos);
    EXPECT_NE(accounts.find(":newbie@example.invalid\n"), std::string::npos);
    EXPECT_EQ(config.logText().find(password), std::string::npos);
}

TEST(NewAccount, FailedMailLeavesNoAccountBehind) {
    ScratchConfig config;
    MailStandIn mail(config.dir);
    // An account that exists beforehand shows that undoing the failed one leaves the others as
    // they were: the file must be the same byte for byte at the end.
    prototest::writeFile(config.etc() + "/accounts", "keep:h:\n");
    mail.failNext();
    ClientLink link(pro());
    link.greeting();
    EXPECT_EQ(link.command("newAccount lost lost@example.invalid"),
              "ERR Sending an eMail to lost@example.invalid failed.");
    // An address that looks like an option is never handed to the program.
    EXPECT_EQ(link.command("newAccount lost2 -oProgram=evil"), "ERR Sending an eMail to -oProgram=evil failed.");
    EXPECT_EQ(link.command("quit"), "OK ");
    EXPECT_EQ(prototest::readFile(config.etc() + "/accounts"), "keep:h:\n");
}

TEST(NewAccount, NamesAreChecked) {
    ScratchConfig config;
    MailStandIn mail(config.dir);
    ClientLink link(pro());
    link.greeting();
    // The accepted names mark the edges of the rules: my.vlog is reserved but myvlog is not, and
    // root is reserved but Root is not, so case counts.
    struct Case {
        const char* name;
        const char* reply;
    } cases[] = {
        {"vlog", "ERR reserved user name"},
        {"my.vlog", "ERR reserved user name"},
        {"x.log", "ERR reserved user name"},
        {"CDinfos", "ERR reserved user name"},
        {"lineStr", "ERR reserved user name"},
        {"root", "ERR reserved user name"},
        {"a-b", "ERR invalid user name"},
        {"a..b", "ERR invalid user name"},
        {"a/b", "ERR invalid user name"},
        {"a\\b", "ERR invalid user name"},
        {"a%3Ab", "ERR invalid user name"},
        {"myvlog", "OK added"},
        {"Root", "OK added"},
    };
    EXPECT_EQ(link.command("setProtocol 4"), "OK ");
    for (const auto& c : cases)
        EXPECT_EQ(link.command(std::string("newAccount ") + c.name + " m@example.invalid"), c.reply) << c.name;
    // With the address missing, the command is rejected for its form, before any reply about the
    // name.
    EXPECT_EQ(link.command("newAccount onlyname"), "ERR error in command");
    EXPECT_EQ(link.command("quit"), "OK ");
}

TEST(NewAccount, RefusedWhenTheAdministratorManagesAccounts) {
    ScratchConfig config(std::map<std::string, std::string>{{"managedAccounts", "on"}});
    ClientLink link(pro());
    link.greeting();
    // The name and address would be acceptable otherwise, so the refusal comes from the
    // managedAccounts setting alone.
    EXPECT_EQ(link.command("newAccount someone m@example.invalid"), "ERR Ask the admin for an account!");
    EXPECT_EQ(link.command("quit"), "OK ");
}

}  // namespace
