#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "ProtocolTestSupport.h"
#include "foundation/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/PasswordHash.h"
#include "protocol/ServerPro.h"

namespace {

using prototest::ClientLink;
using prototest::ScratchConfig;
using Settings = std::map<std::string, std::string>;

// The factory hands over a raw pointer, and the link's server member takes it: a login test
// destroys the session through link.server.reset().
ClientLink::Factory pro() {
    return [](Socket* s) -> Server* { return new ServerPro(s); };
}

// A session whose burn commands are stand-ins, to exercise the reply rules.
class ProbeServer : public ServerPro {
public:
    using ServerPro::ServerPro;

protected:
    void blank() override {
        // Replies, then fails: the client must see only the first reply.
        replyOk("blanked");
        // Exceptions are thrown by pointer in this code, so a handler has to catch a pointer too.
        // The reply is already out at this point, which leaves the log as the only place where the
        // failure may show.
        throw new Exception("late failure");
    }
    void burnCopy() override {}
    void createImage() override {}
    void readImage() override {}
};

// Its blank sends one message from the session's own thread and one from a second thread, then an
// empty reply, so a test can tell which of them the client's protocol lets through.
class ProbeCommands : public ServerPro {
public:
    using ServerPro::ServerPro;

protected:
    void blank() override {
        // Only "HINT first line" may reach the client. A line break sent through would make
        // "second line" look like a protocol line of its own.
        sendMessage("HINT", "first line\nsecond line");
        // A job thread's message reaches only clients of protocol 6 or more.
        std::thread worker([this] { sendMessage("HINT", "from a worker"); });
        // Joining before the reply fixes the order: a worker's line that is shown comes ahead of
        // the closing "OK ". A thread object destroyed while still joinable would also terminate
        // the process.
        worker.join();
        // An empty text still yields "OK " with its trailing blank, the form the tests compare
        // with.
        replyOk("%s", "");
    }
};

TEST(ServerSession, GreetingAnnouncesCapabilitiesAndAdmits) {
    ScratchConfig config({{"maxOpenConnections", "3"}, {"askForProjectInfo", "on"}});
    ClientLink link(pro());
    std::vector<std::string> g = link.greeting();
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g.front(), "INFO Burnerd Pro 2.7.3");
    EXPECT_EQ(g.back(), "OK connected");
    // Compares whole lines, so the text must match to the last character.
    auto has = [&](const std::string& l) { return std::find(g.begin(), g.end(), l) != g.end(); };
    EXPECT_TRUE(has("HINT anonymousUse"));
    EXPECT_TRUE(has("HINT askForProjectInfo"));
    EXPECT_TRUE(has("HINT defaultSpeed 8 4 4"));
    EXPECT_TRUE(has("HINT maxCopies 10"));
    EXPECT_TRUE(has("HINT maxMBTransferPerProject 800"));
    EXPECT_TRUE(has("HINT verify=2"));
    EXPECT_TRUE(has("HINT DnD, writerSelection"));
    EXPECT_TRUE(has("INFO Hello from the test."));
    EXPECT_TRUE(has("INFO Second line"));
    EXPECT_FALSE(has("HINT managedAccounts"));
    // Rules out the value 2 only. An md5 line with another value would not be noticed here; the
    // next test pins "md5=1" for its own setting.
    EXPECT_FALSE(has("HINT md5=2"));
    // The capability lines come before the greeting file, in their order.
    auto pos = [&](const std::string& l) { return std::find(g.begin(), g.end(), l) - g.begin(); };
    // An absent line gets the position g.size(), which would pass as the right-hand side of these
    // comparisons. The has checks above make sure that each line compared is really there.
    EXPECT_LT(pos("HINT anonymousUse"), pos("HINT defaultSpeed 8 4 4"));
    EXPECT_LT(pos("HINT verify=2"), pos("HINT DnD, writerSelection"));
    EXPECT_LT(pos("HINT DnD, writerSelection"), pos("INFO Hello from the test."));
    EXPECT_EQ(link.command("quit"), "OK ");
    EXPECT_TRUE(link.atEnd());
}

TEST(ServerSession, ManagedAccountsComesTwiceWithPamAndManagedAccounts) {
    ScratchConfig config({{"PAM", "on"}, {"managedAccounts", "on"}, {"feature.calculateMD5", "1"}});
    ClientLink link(pro());
    std::vector<std::string> g = link.greeting();
    // Both items are on and the line is expected twice, so the lines are counted; a plain search
    // would be content with one.
    EXPECT_EQ(std::count(g.begin(), g.end(), "HINT managedAccounts"), 2);
    EXPECT_EQ(std::count(g.begin(), g.end(), "HINT md5=1"), 1);
}

// One session runs the whole table from top to bottom, so accepted commands build up state and
// refused ones must leave it alone. The fields checked after the loop depend on that order.
TEST(ServerSession, RepliesFollowTheCommandTable) {
    ScratchConfig config;
    ClientLink link(pro());
    link.greeting();
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"noop", "OK "},
        {"client anything at all", "OK "},
        {"NOOP", "OK "},
        {"w1 noop", "ERR unknown command"},
        {"frobnicate", "ERR unknown command"},
        {"add something", "ERR unknown command"},  // only meaningful while a project is recorded
        {"getSessionInfo", "ERR in command getSessionInfo"},
        {"GetSessionInfo a b", "ERR in command GetSessionInfo"},
        {"system Linux 6.1", "OK "},
        {"system a b c", "ERR error in command"},
        {"user 42 Hans", "OK "},
        {"setSpeed 99", "OK "},
        {"setSpeed fast", "ERR missing or invalid argument"},
        {"setCopies 0", "ERR missing or invalid argument"},
        {"setCopies 11", "ERR missing or invalid argument"},
        {"setCopies 3", "OK "},
        {"setProtocol", "ERR invalid"},
        {"setProtocol x", "ERR invalid"},
        {"setAcceptKey", "ERR setAcceptKey <key>"},
        {"setVolumeID a b", "ERR setVolumeID <ID>"},
        {"setWriteProtection", "ERR setWriteProtection <key>"},
        {"setBootImage", "ERR setBootImage <filename>"},
        {"setBootImage boot/../../etc/passwd", "ERR file name contains /../"},
        {"setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>"},
        {"setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]"},
        {"setMedium DVD-R", "ERR No DVD-R writer available!"},
        {"setMedium CD-RW", "OK "},
        {"setVerify", "OK "},
        {"burnSession", "ERR no open session"},
        {"createImage", "ERR no open session"},
        {"readImage", "ERR error in command"},
        {"burnCopy", "ERR not supported"},
        {"changePassword new", "ERR Not logged in."},
        {"login onlyone", "ERR error in command"},
        {"newSession a b", "ERR error in command"},
        {"list ../etc", "ERR file name contains /../"},
    };
    // A failing row is named by its line and the loop goes on, so one run shows every wrong reply.
    for (const auto& c : cases) EXPECT_EQ(link.command(c.line), c.reply) << c.line;
    EXPECT_EQ(link.command("quit now"), "OK ");
    link.finish();
    const BurnOptions& o = link.server->options;
    // "setSpeed 99" was answered with OK but is held to the configured maximum, and the refused
    // "setSpeed fast" after it changed nothing.
    EXPECT_EQ(o.speed, theConfig->maxSpeed);
    // 0 and 11 were refused and 3 was taken, in keeping with the "HINT maxCopies 10" of the
    // greeting.
    EXPECT_EQ(o.copies, 3);
    EXPECT_EQ(o.verify, 1);
    EXPECT_TRUE(o.medium.equals("CD-RW"));
    EXPECT_STREQ(link.server->clientSystem, "Linux");
    EXPECT_STREQ(link.server->clientSystemDetail, "6.1");
    // Joins the system name with both arguments of "user 42 Hans". The refused "system a b c" came
    // in between and must not have replaced "Linux".
    EXPECT_STREQ(link.server->user, "Linux-42-Hans");
    EXPECT_FALSE(link.server->isLoggedIn());
}

// The capital W matters: "W1 noop" is silent here, while "w1 noop" gets "ERR unknown command" in
// the table test. "CANCEL" shows that cancel is matched without regard to case.
TEST(ServerSession, SilentCommandsGetNoReply) {
    ScratchConfig config;
    ClientLink link(pro());
    link.greeting();
    // Each silent line is followed by a noop; the next line read must be the
    // noop's reply, so nothing was sent for the silent one.
    const char* silent[] = {"cancel",
                            "W1 noop",
                            "Wanything",
                            "vm 1 2",
                            "setAcceptEmptyCD",
                            "setAcceptKey2 k",
                            "setAcceptMedium",
                            "setAcceptWithoutUserID",
                            "CANCEL"};
    for (const char* s : silent) {
        link.send(s);
        // The line that follows is a system command with one argument, "sw" after a line starting
        // with W and "sx" after the others. Either way its reply is a bare "OK ".
        link.send("system s" + std::string(s[0] == 'W' ? "w" : "x"));
        EXPECT_EQ(link.reply(), "OK ") << s;
    }
    // Also catches a silent command that answered "OK ": the loop could not tell that line from
    // the expected one, but a surplus line would be left over and be read here in place of the
    // ERR.
    EXPECT_EQ(link.command("setAcceptNonEmptyCD"), "ERR unknown command");
    EXPECT_EQ(link.command("quit"), "OK ");
}

// The protocol number decides how arguments are decoded, so the test changes it on the way. With
// protocol 4 "%20" becomes a blank; with protocol 3 "\_" does, and "%20" stays as it is.
TEST(ServerSession, OptionsDecodeArgumentsByProtocol) {
    ScratchConfig config;
    // The writer table has to be filled before the link opens, since the greeting's media line and
    // the setMedium checks depend on it.
    theConfig->writerCount = 1;
    theConfig->writers[0].speeds[9] = 4;  // a DVD+R DL writer
    theConfig->writers[0].speeds[4] = 8;  // and DVD-R
    ClientLink link(pro());
    std::vector<std::string> g = link.greeting();
    EXPECT_NE(std::find(g.begin(), g.end(), "HINT media DVD-R, DVD+R DL"), g.end());
    EXPECT_EQ(link.command("setProtocol 4"), "OK ");
    EXPECT_EQ(link.command("setMedium DVD+R%20DL"), "OK ");
    // The argument arrives with an encoded blank, but the option holds the medium with an
    // underscore.
    EXPECT_TRUE(link.server->options.medium.equals("DVD+R_DL"));
    EXPECT_EQ(link.command("setMedium DVD+R"), "ERR No DVD+R writer available!");
    EXPECT_TRUE(link.server->options.medium.equals("DVD+R_DL")) << "a refused medium keeps the old one";
    std::string id40(40, 'i');
    EXPECT_EQ(link.command("setVolumeID " + id40), "OK ");
    // A volume ID that is too long is cut without an error: of 40 characters the first 32 remain.
    EXPECT_EQ(link.server->options.volumeID.str(), std::string(32, 'i'));
    EXPECT_EQ(link.command("setBootImage //boot/img%20one.img"), "OK ");
    // Both leading slashes are dropped and "%20" is decoded, so "//boot/img%20one.img" becomes a
    // relative name with a blank.
    EXPECT_EQ(link.server->options.bootImage.str(), "boot/img one.img");
    EXPECT_EQ(link.command("setWriter"), "OK ");
    // Without an argument the command leaves the writer empty and is no error.
    EXPECT_EQ(link.server->options.writer.str(), "");
    EXPECT_EQ(link.command("setWriter 1%20CDW"), "OK ");
    EXPECT_EQ(link.server->options.writer.str(), "1 CDW");
    EXPECT_EQ(link.command("setProjectInfo me%20too you label stuff"), "OK ");
    EXPECT_EQ(link.server->options.projectFrom.str(), "me too");
    EXPECT_EQ(link.command("setProtocol 3"), "OK ");
    EXPECT_EQ(link.command("setVolumeID a\\_b%20c"), "OK ");
    EXPECT_EQ(link.server->options.volumeID.str(), "a b%20c");
    EXPECT_EQ(link.command("setProtocol 6"), "OK ");
    EXPECT_EQ(link.server->showCdrecord, 1);
    EXPECT_EQ(link.command("setJoliet"), "OK ");
    EXPECT_EQ(link.command("resetOptions"), "OK ");
    EXPECT_EQ(link.server->options.closeCD, 0);
    EXPECT_EQ(link.server->options.Joliet, 0);
    EXPECT_EQ(link.server->options.RockRidge, 0);
    // The protocol survives resetOptions, while Joliet, set just before, goes back to 0. Were the
    // protocol reset as well, later arguments would be decoded by other rules than the client
    // agreed on.
    EXPECT_EQ(link.server->options.protocol, 6);
    EXPECT_EQ(link.command("quit"), "OK ");
}

TEST(ServerSession, DvdMediaRefusedWhenDvdSupportIsOff) {
    ScratchConfig config(Settings{{"DVDSupport", "off"}});
    ClientLink link(pro());
    link.greeting();
    EXPECT_EQ(link.command("setMedium DVD-R"), "ERR DVD-R support disabled!");
    EXPECT_EQ(link.command("setMedium CD-R"), "OK ");
    EXPECT_EQ(link.command("setOverburn"), "OK ");
    // The OK does not mean that the option was set: under this configuration it stays 0.
    EXPECT_EQ(link.server->options.overburn, 0);
    EXPECT_EQ(link.command("quit"), "OK ");
}

TEST(ServerSession, ControlCharacterEndsTheSession) {
    ScratchConfig config;
    ClientLink link(pro());
    link.greeting();
    // Unlike the errors in the command table, this one closes the connection after its single
    // reply.
    EXPECT_EQ(link.command("noop\tx"), "ERR command contains control-characters");
    EXPECT_TRUE(link.atEnd());
}

TEST(ServerSession, CarriageReturnEndsTheLineAndHighBytesAreAllowed) {
    ScratchConfig config;
    ClientLink link(pro());
    link.greeting();
    // Sent raw to control the line end. The two bytes above 0x7f are negative where char is
    // signed, so a careless test for control characters would refuse them.
    link.sendRaw("system caf\xc3\xa9\r\n");
    EXPECT_EQ(link.reply(), "OK ");
    EXPECT_STREQ(link.server->clientSystem, "caf\xc3\xa9");
    // An empty line and one of blanks are errors, yet the session goes on to the next command.
    EXPECT_EQ(link.command(""), "ERR empty command");
    EXPECT_EQ(link.command("   "), "ERR empty command");
    EXPECT_EQ(link.command("quit"), "OK ");
}

TEST(ServerSession, HandlerThatRepliesAndThrowsSendsOneReply) {
    ScratchConfig config;
    ClientLink link([](Socket* s) -> Server* { return new ProbeServer(s); });
    link.greeting();
    EXPECT_EQ(link.command("blank"), "OK blanked");
    EXPECT_EQ(link.command("noop"), "OK ");
    EXPECT_EQ(link.command("quit"), "OK ");
    // The exception thrown after the reply leaves its trace in the log only. That noop got its own
    // "OK " above shows that no second reply was waiting.
    EXPECT_NE(config.logText().find("error: openCommands = 0"), std::string::npos);
}

TEST(ServerSession, MessagesAreCutAtTheirFirstLineAndWorkersNeedProtocolSix) {
    ScratchConfig config;
    ClientLink link([](Socket* s) -> Server* { return new ProbeCommands(s); });
    link.greeting();
    // The comma operator sends the command first and then collects the lines up to and including
    // the reply.
    std::vector<std::string> lines = (link.send("blank"), link.readReply());
    EXPECT_EQ(lines, (std::vector<std::string>{"HINT first line", "OK "}));
    EXPECT_EQ(link.command("setProtocol 6"), "OK ");
    link.send("blank");
    lines = link.readReply();
    EXPECT_EQ(lines, (std::vector<std::string>{"HINT first line", "HINT from a worker", "OK "}));
    EXPECT_EQ(link.command("quit"), "OK ");
}

TEST(ServerSession, AnonymousUseOffRefusesAllButTheLoginCommands) {
    ScratchConfig config(Settings{{"anonymousUse", "off"}});
    ClientLink link(pro());
    std::vector<std::string> g = link.greeting();
    EXPECT_EQ(std::find(g.begin(), g.end(), "HINT anonymousUse"), g.end());
    EXPECT_EQ(link.command("noop"), "ERR Anonymous use is not permitted.");
    // Even quit is refused, and the refusal does not end the session: the commands below are still
    // answered.
    EXPECT_EQ(link.command("quit"), "ERR Anonymous use is not permitted.");
    EXPECT_EQ(link.command("setProtocol 5"), "OK ");
    EXPECT_EQ(link.command("system x"), "OK ");
    EXPECT_EQ(link.command("user noID y"), "OK ");
    EXPECT_EQ(link.command("client"), "OK ");
    // vm has no reply, so the next line read belongs to login.
    link.send("vm");
    // login is let through to the account check, which fails because this configuration has no
    // accounts file; LoginTest writes one.
    EXPECT_EQ(link.command("login nobody pw"), "ERR Cannot open " + config.etc() + "/accounts.");
}

// Gives each test an accounts file with the one user alice. The config member exists before SetUp
// runs and outlives TearDown, so its directory is there throughout.
class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The password contains blanks and a colon, the separator of this file. Only its hash is
        // stored, and the client has to send these characters percent-encoded.
        prototest::writeFile(config.etc() + "/accounts",
                             "alice:" + PasswordHash::make("a long password: with blanks") + ":a@x\n");
        // Must follow the writing of the file, so that the accounts in use are those of this test.
        Accounts::renew();
    }
    // The accounts are shared by the process; without this they would still be there for tests
    // that run later.
    void TearDown() override { Accounts::clear(); }
    ScratchConfig config;
};

TEST_F(LoginTest, LoginChecksTheAccountAndKeepsPasswordsOutOfLogAndFiles) {
    ClientLink link(pro());
    link.greeting();
    // From protocol 4 on a login is really checked; below that any name and password are accepted.
    EXPECT_EQ(link.command("setProtocol 4"), "OK ");
    EXPECT_EQ(link.command("login bob pw"), "ERR Unknown user.");
    EXPECT_EQ(link.command("login alice wrongpassword"), "ERR Invalid password.");
    EXPECT_FALSE(link.server->isLoggedIn());
    EXPECT_EQ(link.command("LOGIN alice a%20long%20password%3A%20with%20blanks"), "OK LOGIN completed");
    EXPECT_TRUE(link.server->isLoggedIn());
    EXPECT_STREQ(link.server->user, "alice");
    EXPECT_EQ(link.command("changePassword brand%20new%20secret%20phrase"), "OK ");
    EXPECT_EQ(link.command("zz"), "ERR unknown command");  // its line buffer goes to a file
    EXPECT_EQ(link.command("quit"), "OK ");
    link.finish();
    // The session is destroyed before the files are read, so that whatever it writes up to its end
    // is in them.
    link.server.reset();

    // Opens the file afresh, which proves that the new password was saved and not merely held in
    // memory.
    Accounts accounts((config.etc() + "/accounts").c_str());
    EXPECT_NO_THROW(accounts.checkPassword("alice", "brand new secret phrase"));
    std::string log = config.logText();
    EXPECT_NE(log.find("LOGIN alice xxxx"), std::string::npos);
    EXPECT_NE(log.find("changePassword xxxx"), std::string::npos);
    // Looks for the percent-encoded and the decoded forms, since either could end up in a log
    // line. The refused password counts as a secret too.
    for (const char* secret : {"wrongpassword", "long%20password", "long password", "brand", "secret%20phrase"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    // The copy of the unknown line holds nothing of the earlier login lines.
    std::string lineStrDir = config.dir + "/log/lineStr";
    DIR* d = opendir(lineStrDir.c_str());
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        files++;
        std::string saved = prototest::readFile(lineStrDir + "/" + e->d_name);
        // Only the line itself is kept, never the rest of the line buffer.
        EXPECT_EQ(saved, "zz\n");
        EXPECT_EQ(saved.find("brand"), std::string::npos);
        EXPECT_EQ(saved.find("password"), std::string::npos);
    }
    closedir(d);
    // Without this count an empty directory would pass, as the loop would have checked nothing.
    // One file also means that the refused logins left none.
    EXPECT_EQ(files, 1);
    // The connection's history line names the user.
    EXPECT_NE(prototest::readFile(config.dir + "/log/connects").find(" alice "), std::string::npos);
}

TEST_F(LoginTest, OldProtocolsLogInWithoutAnyCheck) {
    ClientLink link(pro());
    link.greeting();
    EXPECT_EQ(link.command("login whoever whatever"), "OK LOGIN completed");
    EXPECT_EQ(link.command("setProtocol 2"), "OK ");
    EXPECT_EQ(link.command("login whoever whatever"), "OK LOGIN completed");
    // The client is told that the login completed, but the session does not count as logged in, so
    // such a name carries no rights.
    EXPECT_FALSE(link.server->isLoggedIn());
    EXPECT_EQ(link.command("quit"), "OK ");
}

TEST(ServerSession, ConfigurationErrorRefusesTheClient) {
    ScratchConfig config;
    // Set before the link opens, as the refusal takes the place of the closing "OK connected" of
    // the greeting.
    theConfig->errorLevel = 100;
    ClientLink link(pro());
    std::vector<std::string> g = link.greeting();
    ASSERT_FALSE(g.empty());
    // rfind with position 0 tries the start of the line only, so this is a prefix test. The host
    // after it depends on the machine and is left out of the comparison.
    EXPECT_EQ(g.back().rfind("ERR Server Configuration Error - see http://", 0), 0u) << g.back();
    EXPECT_NE(g.back().find(":12411/ for details"), std::string::npos) << g.back();
    EXPECT_TRUE(link.atEnd());
}

TEST(ServerSession, UploadBytesOfARefusedPutFileAreNotReadAsCommands) {
    ScratchConfig config;
    ClientLink link(pro());
    link.greeting();
    // 25 bytes that read like two commands. Were they taken as such, "quit" would end the session
    // and the noop below would get no proper reply.
    std::string data = "quit\nnewAccount evil x@y\n";
    link.send("putFile a.txt " + std::to_string(data.size()) + " 644 0");
    link.sendRaw(data);
    EXPECT_EQ(link.reply(), "ERR no open session");
    EXPECT_EQ(link.command("noop"), "OK ");
    // The refused upload is read to its announced length and counted: all 25 bytes, although no
    // file was stored.
    EXPECT_EQ(link.server->transferredBytes, static_cast<int>(data.size()));
    EXPECT_EQ(link.command("quit"), "OK ");
}

}  // namespace
