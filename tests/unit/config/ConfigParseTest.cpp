// Reading the configuration file and its root-only companion.
#include "ConfigTestSupport.h"

#include "foundation/Integer.h"

namespace {

// One faulty configuration and the message it must give. The common start of the message, with the
// path, is added by the test.
struct BadFile {
    const char* text;   // main configuration file
    const char* error;  // errorText after the path of the file
};

const BadFile badFiles[] = {
    {"foo=1\n", ": line 1: \"foo=1\": unknown symbol"},
    {"logLevel=3\nanonymousUse=yes\n", ": line 2: \"anonymousUse=yes\": invalid boolean"},
    {"portNo=12x\n", ": line 1: \"portNo=12x\": invalid integer <12x>"},
    {"statusPortNo=80ab\n", ": line 1: \"statusPortNo=80ab\": invalid integer value"},
    {"maxCopies=3 copies\n", ": line 1: \"maxCopies=3 copies\": invalid integer value"},
    {"# ok\nportNo=1\n\nportNo = 2\n", ": line 4: \"portNo=2\": portNo already set in line 2"},
    {" #indented\n", ": line 1: \"#indented=\": unknown symbol"},
    {"imageFile=/tmp/x.iso\n", ": line 1: \"imageFile=/tmp/x.iso\": now internal, remove line"},
    {"maxStoreMBs=500\n", ": line 1: \"maxStoreMBs=500\": : use maxMBytesInSpoolDir (see Burnerd/config.eg)"},
    {"laser=maybe\n", ": line 1: \"laser=maybe\": invalid boolean"},
    {"device.X-1.no=three\n", ": line 1: \"device.X-1.no=three\": invalid integer <three>"},
    // Only the first bad line is reported.
    {"a=1\nb=2\n", ": line 1: \"a=1\": unknown symbol"},
    // A carriage return stays part of the value.
    {"simulation=on\r\n", ": line 1: \"simulation=on\r\": invalid boolean"},
};

}  // namespace

TEST_F(ScratchConfig, BadLinesAreReportedExactlyAndTheRestIsStillRead) {
    for (const BadFile& bad : badFiles) {
        // A good line is added after the bad one. Its value, checked below, shows that reading
        // goes on after an error.
        writeFile(path("config"), std::string(bad.text) + "defaultSpeed=12\n");
        Config* c = load();
        EXPECT_EQ(c->errorLevel, 100) << bad.text;
        EXPECT_EQ(std::string(c->errorText.c_str()), "Error in " + path("config") + bad.error) << bad.text;
        EXPECT_EQ(c->getActiveInt("defaultSpeed"), 12) << bad.text;
    }
}

TEST_F(ScratchConfig, BadValueKeepsThePreviousFileValue) {
    // Only portNo has a usable value. verify and anonymousUse are refused, so they stay at what
    // they held before the file was read, 2 and on.
    writeFile(path("config"), "portNo=4000\nverify=oops\nanonymousUse=bad\n");
    Config* c = load();
    EXPECT_EQ(c->getActiveInt("portNo"), 4000);
    EXPECT_EQ(c->getActiveInt("verify"), 2);
    EXPECT_TRUE(c->getActiveBoolean("anonymousUse"));
}

// The name ends at the first blank, tab or equals sign, and the whole run of these is skipped:
// "a==b c" gives "a" and "b c". Later blanks belong to the value, except at its end. A # makes a
// comment only in the first column; after a blank it begins a name.
TEST_F(ScratchConfig, LineSyntaxVariantsGiveTheSamePair) {
    struct {
        const char* line;
        const char* name;
        const char* value;
    } cases[] = {
        {"a=b\n", "a", "b"},     {"  a = b  \t\n", "a", "b"}, {"\ta b\n", "a", "b"},  {"a==b c\n", "a", "b c"},
        {"a\n", "a", ""},        {"#a=b\n", "", ""},          {" #a=b\n", "#a", "b"}, {"\n", "", ""},
        {"a=b\r\n", "a", "b\r"},
    };
    for (auto& k : cases) {
        std::string n, v;
        Config::splitLine(k.line, n, v);
        EXPECT_EQ(n, k.name) << k.line;
        EXPECT_EQ(v, k.value) << k.line;
    }
}

TEST_F(ScratchConfig, KeywordsAndSpecialNames) {
    writeFile(path("config"),
              "maxOpenSessions=AUTO\nmaxSpeed=52\nmaxVerifySpeed=4\nCDwriters=0,1,0\nCDROM=/dev/sr0\n"
              "statusPortNo=70000\nmaxCopies=4\norganization=Example Org\nremoveSessions=true\n"
              "laser=off\nsetuid=0\neMailOnError=ops@example.invalid\nlogRequests=on\n"
              "device.ACME-1.no=3\ndevice.ACME-1.CD-R=16\nHTTPDIR=/srv/http\n");
    Config* c = load();
    EXPECT_EQ(c->errorLevel, 0) << c->errorText.c_str();
    EXPECT_EQ(c->getActiveInt("maxOpenSessions"), 3);
    EXPECT_EQ(c->maxSpeed, 8);
    // A port has 16 bits, so only the low ones are kept: 70000 - 65536 = 4464.
    EXPECT_EQ(c->statusPortNo, 70000 & 0xFFFF);
    EXPECT_EQ(c->maxCopies, 4);
    EXPECT_STREQ(c->organization, "Example Org");
    EXPECT_TRUE(c->removeSessions);
    EXPECT_FALSE(c->laser);
    EXPECT_FALSE(c->setuid);
    EXPECT_STREQ(c->eMailOnError, "ops@example.invalid");
    // The file does not set logLevel. The 3 comes from logRequests=on, in place of the default 1.
    EXPECT_EQ(c->getActiveInt("logLevel"), 3);
    EXPECT_EQ(c->logLevel, 3);
    EXPECT_STREQ(c->getActiveValue("httpDir")->c_str(), "/srv/http");

    // Device items are not built in: reading a device line creates them. The number of the drive
    // starts with the default 99, and the line then sets its file and active values to 3.
    ConfigItem* no = c->getItem("device.ACME-1.no");
    ASSERT_NE(no, nullptr);
    // The type is checked ahead of the casts below, which would not notice a wrong one.
    EXPECT_TRUE(no->activeValue->instanceOf("Integer"));
    EXPECT_EQ(static_cast<Integer*>(no->fileValue)->value, 3);
    EXPECT_EQ(static_cast<Integer*>(no->activeValue)->value, 3);
    EXPECT_EQ(static_cast<Integer*>(no->defaultValue)->value, 99);
    EXPECT_EQ(c->maxDeviceNo, 3);
    EXPECT_EQ(c->getActiveInt("device.ACME-1.CD-R"), 16);
    EXPECT_EQ(static_cast<Integer*>(c->getItem("device.ACME-1.CD-R")->defaultValue)->value, 0);
}

TEST_F(ScratchConfig, UserAndGroupComeOnlyFromTheRootFile) {
    // In the main file these two lines are accepted without an error but have no effect. The same
    // text counts once it stands in config-root.
    writeFile(path("config"), "user=svc\ngroup=svcgrp\n");
    Config* c = load();
    EXPECT_EQ(c->errorLevel, 0) << c->errorText.c_str();
    EXPECT_EQ(c->uid, 0);  // "burnerd" is not in the test passwd file: falls back to root
    EXPECT_STREQ(c->user, "root");
    EXPECT_STREQ(c->group, "root");

    writeFile(path("config-root"), "user=svc\ngroup=svcgrp\n");
    c = load();
    EXPECT_EQ(c->errorLevel, 0) << c->errorText.c_str();
    EXPECT_EQ(c->uid, 4321);
    EXPECT_EQ(c->gid, 4322);
    EXPECT_STREQ(c->user, "svc");
    EXPECT_STREQ(c->group, "svcgrp");

    for (auto& k : {std::pair<std::string, std::string>{"user=ghost\n", "\"user=ghost\": Unknown user: ghost"},
                    {"group=ghosts\n", "\"group=ghosts\": Unknown group: ghosts"}}) {
        writeFile(path("config-root"), k.first);
        c = load();
        EXPECT_EQ(std::string(c->errorText.c_str()), "Error in " + path("config-root") + ": line 1: " + k.second);
    }
}

TEST_F(ScratchConfig, ItemSetInBothFilesKeepsTheMainValue) {
    writeFile(path("config"), "# 1\n# 2\n# 3\n# 4\nportNo=12411\n");
    writeFile(path("config-root"), "portNo=999\nmaxOpenConnections=7\n");
    Config* c = load();
    EXPECT_EQ(c->getActiveInt("portNo"), 12411);
    EXPECT_EQ(std::string(c->errorText.c_str()),
              "Error in " + path("config-root") + ": line 1: \"portNo=999\": portNo already set in line 5");
    // An item set only in the root file takes the root file's value.
    EXPECT_EQ(c->getActiveInt("maxOpenConnections"), 7);
}

TEST_F(ScratchConfig, ReReadKeepsValuesWhoseLinesWereRemoved) {
    writeFile(path("config"), "defaultSpeed=16\nportNo=5000\n");
    Config* c = load();
    // The object is remembered before the second read, so that its address can be compared
    // afterwards. Code that holds such a pointer sees the new text without asking again.
    String* speedValue = c->getActiveValue("CSSFile");
    writeFile(path("config"), "portNo=5001\nCSSFile=/x.css\n");
    // Unlike load(), this does not go back to the defaults, so defaultSpeed stays at 16 although
    // its line is gone. The check for an item set twice covers one reading only, as portNo may
    // appear again here.
    c->readFiles();
    EXPECT_EQ(c->errorLevel, 0) << c->errorText.c_str();
    EXPECT_EQ(c->getActiveInt("portNo"), 5001);
    EXPECT_EQ(c->getActiveInt("defaultSpeed"), 16);
    // Value objects are changed in place, never replaced.
    EXPECT_EQ(c->getActiveValue("CSSFile"), speedValue);
    EXPECT_STREQ(speedValue->c_str(), "/x.css");
}

TEST_F(ScratchConfig, LongLinesAreCutIntoPieces) {
    std::string longValue(1500, 'x');
    writeFile(path("config"), "cdrecordArgs=" + longValue + "\n");
    Config* c = load();
    // The first 1023 characters form one line; the rest is read as the next line.
    EXPECT_EQ(c->errorLevel, 100);
    EXPECT_NE(std::string(c->errorText.c_str()).find(": line 2: \"xxx"), std::string::npos);
    EXPECT_EQ(c->getActiveValue("cdrecordArgs")->length(), 1023 - 13);
}

TEST_F(ScratchConfig, LoadStartsAgainFromTheBuiltInKeywordValues) {
    writeFile(path("config-root"), "user=svc\ngroup=svcgrp\n");
    writeFile(path("config"), "organization=First\nmaxCopies=3\n");
    Config* c = load();
    EXPECT_STREQ(c->user, "svc");
    unlink(path("config-root").c_str());
    writeFile(path("config"), "# nothing\n");
    String none("");
    // This loads into the same object, where the values of the first load could survive. Each
    // setting whose line is gone must be back at its built-in value, such as maxCopies going from
    // 3 to 10.
    c->load(&none);
    EXPECT_STREQ(c->user, "root");  // "burnerd" again, which this machine does not know
    EXPECT_EQ(c->uid, 0);
    EXPECT_STREQ(c->organization, "unknown");
    EXPECT_EQ(c->maxCopies, 10);
}
