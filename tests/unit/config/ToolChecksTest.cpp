// The tool checks: set-user-id rules, file access and ownership, the version
// tests with recorded tool output, and the tools of this machine.
#include "ReloadTestSupport.h"

#include <fcntl.h>

#include <cstring>

using reloadtest::present;
using reloadtest::spill;
using reloadtest::thrown;

namespace {

// A uid that is not the test's own (nor root's).
int otherUid() { return geteuid() == 4321 ? 4322 : 4321; }

}  // namespace

TEST_F(ReloadScratch, RootToolNeedsTheSetUserIdBit) {
    // With simulation off the tool is taken from cdrecordInternalPath. The script may be written
    // after the load, because the path is looked at only when a check runs.
    Config* c = load("simulation=off\nsetuid=off\ncdrecordInternalPath=" + root + "/bin/cdrecord\n");
    std::string plain = tool("cdrecord", "exit 0");
    // The daemon's user is set by hand to one that is neither root nor the test's own, so the bit
    // is demanded even when the tests run as root.
    c->uid = otherUid();
    c->gid = 4322;
    // rootGate always needs the bit; the help names the daemon's group.
    auto [message, help] = thrown([&] { c->checkRootTool(plain.c_str()); });
    // tool() creates the script with mode 0755, which is executable but lacks the set-user-id bit.
    EXPECT_EQ(message, "Cannot run " + plain + " as root");
    // Mode 4750 lets only the owner and the group run the tool, so the suggested chown has to name
    // the daemon's group or the daemon would lock itself out.
    EXPECT_EQ(help, "Try\n<ul>\n<li>run<br>[chown root.svcgrp " + plain + "<br>\nchmod 4750 " + plain + "]</li></ul>");
    // A missing file gets a message of its own, so it is not mistaken for one with the wrong mode.
    EXPECT_EQ(thrown([&] { c->checkRootTool((root + "/nothing").c_str()); }).first, "Cannot find " + root + "/nothing");

    // With `setuid` off an internal tool needs no bit; with it on it does.
    EXPECT_EQ(thrown([&] { c->checkTool("cdrecord", true, false); }).first, "");
    // The field is changed directly, so the same script, accepted a moment ago, is now refused
    // without a new load.
    c->setuid = true;
    EXPECT_EQ(thrown([&] { c->checkTool("cdrecord", true, false); }).first, "Cannot run " + plain + " as root");
    // An internal tool that cannot be read is reported before anything else.
    ASSERT_EQ(chmod(plain.c_str(), 0), 0);
    // Root can read a file of mode 0, so the case exists only for other users. The set-user-id bit
    // is still missing as well, and the message about reading shows which test comes first.
    if (geteuid() != 0) {
        auto [m, h] = thrown([&] { c->checkTool("cdrecord", true, false); });
        EXPECT_EQ(m, "Cannot read the required tool " + plain);
        EXPECT_EQ(h, "/config/error/cdrecord.html");
    }

    // A set-user-id root program that others may run is accepted, and a
    // daemon that runs as root needs no bit at all.
    struct stat st;
    // The conditions are checked first because the program's owner and mode depend on the machine;
    // where they do not hold, this case is left out.
    if (stat("/usr/bin/passwd", &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID) && (st.st_mode & S_IXOTH)) {
        EXPECT_EQ(thrown([&] { c->checkRootTool("/usr/bin/passwd"); }).first, "");
    }
    // The script still has mode 0 and no set-user-id bit, so only the user number 0 can make this
    // check pass.
    c->uid = 0;
    EXPECT_EQ(thrown([&] { c->checkRootTool(plain.c_str()); }).first, "");
}

TEST_F(ReloadScratch, RootToolCheckIsSkippedInSimulation) {
    Config* c = load(simulationSettings());
    c->uid = otherUid();
    EXPECT_EQ(thrown([&] { c->checkTool("rootGate", false, true); }).first, "");
}

TEST_F(ReloadScratch, ReadWriteAccessFollowsTheMatchingPermissionPair) {
    std::string f = root + "/file";
    spill(f, "x");
    const int me = (int)geteuid(), myGroup = (int)getegid();
    struct Case {
        mode_t mode;
        int uid, gid;
        int expected;
    };
    // Only the first matching set of bits counts, and both read and write are needed. 0066 fails
    // for the owner although group and others have access. 0606 fails for a member of the group
    // because the group bits are 0. 0660 fails for a stranger. The results are the same when the
    // tests run as root, so the mode bits themselves are judged and user 0 gets no exception.
    const Case cases[] = {
        {0600, me, myGroup, 0},       {0400, me, myGroup, -1},        {0200, me, myGroup, -1},
        {0066, me, myGroup, -1},      {0060, otherUid(), myGroup, 0}, {0606, otherUid(), myGroup, -1},
        {0006, otherUid(), 99999, 0}, {0660, otherUid(), 99999, -1},  {0700, me, myGroup, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        ASSERT_EQ(chmod(f.c_str(), k.mode), 0);
        // User and group are passed in, so one file can be judged as owner, as group member and as
        // stranger without changing the process.
        EXPECT_EQ(Config::canReadWrite(f.c_str(), k.uid, k.gid, 0), k.expected);
    }
    EXPECT_EQ(Config::canReadWrite((root + "/missing").c_str(), me, myGroup, 5), -1);

    // Below a directory, down to the depth given.
    std::string d = root + "/tree";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d + "/sub").c_str(), 0700), 0);
    spill(d + "/sub/locked", "x");
    ASSERT_EQ(chmod((d + "/sub/locked").c_str(), 0400), 0);
    // The locked file lies two levels below the start. A depth of 1024 reaches it and its mode
    // 0400 fails the test, while a depth of 1 ends at "sub" and finds nothing wrong.
    EXPECT_EQ(Config::canReadWrite(d.c_str(), me, myGroup, 1024), -1);
    EXPECT_EQ(Config::canReadWrite(d.c_str(), me, myGroup, 1), 0);

    Config* c = load(simulationSettings());
    c->uid = me == 0 ? 0 : me;
    String locked((d + "/sub/locked").c_str());
    if (me != 0) {
        // The name "svc" comes from the scratch passwd file, which gives that name the user number
        // of the test.
        auto [message, help] = thrown([&] { c->checkFileAccess("accounts", &locked); });
        EXPECT_EQ(message, "The user \"svc\" cannot read and/or write the accounts \"" + d + "/sub/locked\"");
        EXPECT_EQ(help, "Try\n<ul>\n<li>run<br>[chown svc " + d + "/sub/locked]</li></ul>");
    }
    // The file is still 0400, so here it is checkFileAccess that makes an exception for root;
    // canReadWrite has none.
    c->uid = 0;
    EXPECT_EQ(thrown([&] { c->checkFileAccess("accounts", &locked); }).first, "");
}

TEST_F(ReloadScratch, OwnershipFollowsLinksOnlyAtTheTop) {
    const int me = (int)geteuid();
    std::string d = root + "/spoolTree";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d + "/s1").c_str(), 0700), 0);
    spill(d + "/s1/track", "x");
    EXPECT_EQ(Config::ownedBy(d.c_str(), me, 0), 0);
    // The tree is the same as in the line above and only the expected owner differs, so the -1
    // comes from the comparison and not from a failed walk.
    EXPECT_EQ(Config::ownedBy(d.c_str(), otherUid(), 0), -1);
    // A path that does not exist counts as not owned.
    EXPECT_EQ(Config::ownedBy((root + "/none").c_str(), me, 0), -1);
    if (me == 0) return;  // every file here belongs to root: links cannot be told apart
    // A link two levels down is judged by itself, one level down by its target.
    ASSERT_EQ(symlink("/etc/passwd", (d + "/s1/link").c_str()), 0);
    EXPECT_EQ(Config::ownedBy(d.c_str(), me, 0), 0);
    ASSERT_EQ(symlink("/etc/passwd", (d + "/link").c_str()), 0);
    // One level down the link is followed to root's file. It also shows that the 0 does not end
    // the walk at the top, unlike the depth given to canReadWrite.
    EXPECT_EQ(Config::ownedBy(d.c_str(), me, 0), -1);
}

TEST_F(ReloadScratch, GrowisofsVersionLines) {
    struct Case {
        const char* output;   // printed by the stand-in
        const char* version;  // dvdToolsVersion afterwards ("" when an error is expected)
        const char* error;
    };
    // The rows meet at the lowest accepted version. 5.10 passes and 5.9 does not, so the part
    // after the dot is compared as a whole number (10 against 9) and not as a decimal fraction.
    // 6.0 passes because a higher major number outweighs the small minor one. The comma after the
    // number must not end up in the version or in the message.
    const Case cases[] = {
        {"* growisofs by <appro@fy.chalmers.se>, version 7.1,", "7.1", ""},
        {"* growisofs by <appro@fy.chalmers.se>, version 5.12, front-ending to mkisofs", "5.12", ""},
        {"* growisofs by <appro@fy.chalmers.se>, version 6.0,", "6.0", ""},
        {"growisofs 5.10", "5.10", ""},
        {"* growisofs by <appro@fy.chalmers.se>, version 5.9,", "", "growisofs 5.9 is to old"},
        {"growisofs 4.99", "", "growisofs 4.99 is to old"},
        {"growisofs version unknown", "", "Unexpected output of \"growisofs -version\""},
        {"something else entirely", "", "Unexpected output of \"growisofs -version\""},
    };
    std::string path = root + "/bin/growisofs";
    // One Config serves all rows: the tool is started on each call, so rewriting the script at
    // this path is enough.
    Config* c = load(simulationSettings("growisofsSimulationPath=" + path + "\n"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.output);
        // The second line also carries a version. If it were used, 1.0 would be reported as too
        // old, so the rows prove that the first line decides.
        tool("growisofs", std::string("echo '") + k.output + "'\necho 'second line, version 1.0'");
        auto [message, help] = thrown([&] { c->testGrowisofs(); });
        // thrown gives an empty message when nothing was thrown, which is what the accepted rows
        // hold in their error field.
        EXPECT_EQ(message, k.error);
        if (*k.error) {
            EXPECT_EQ(help, "/config/error/dvd+rw-tools.html");
        } else {
            EXPECT_STREQ(c->dvdToolsVersion.c_str(), k.version);
        }
    }
    // A tool that ends without error but prints nothing counts as one that cannot be run, and the
    // message includes the path tried.
    tool("growisofs", "exit 0");
    EXPECT_EQ(thrown([&] { c->testGrowisofs(); }).first, "Cannot run growisofs (" + path + ")");
}

TEST_F(ReloadScratch, CdrecordVersionLines) {
    struct Case {
        const char* output;
        bool patchedAllowed;
        const char* version;
        const char* error;
    };
    // The version ends before the bracket. A name with "-Clone" or "-ProDVD" is refused unless
    // tryPatchedCdrecord is on. The first row contains the single byte f6, which is not valid
    // UTF-8, so the output has to be handled as plain bytes. Output without a version is no error
    // and gives "unknown cdrecord".
    const Case cases[] = {
        {"Cdrecord 2.01 (i686-pc-linux-gnu) Copyright (C) 1995-2004 J\xf6rg Schilling", false, "Cdrecord 2.01", ""},
        {"Cdrecord-Clone 2.01.01a03-dvd (i686-pc-linux-gnu) Copyright (C) 1995-2005", false,
         "Cdrecord-Clone 2.01.01a03-dvd", "no original cdrecord"},
        {"Cdrecord-Clone 2.01.01a03-dvd (i686-pc-linux-gnu) Copyright (C) 1995-2005", true,
         "Cdrecord-Clone 2.01.01a03-dvd", ""},
        {"Cdrecord-ProDVD-Clone 2.01b31 (i686) Copyright (C) 1995-2004", false, "Cdrecord-ProDVD-Clone 2.01b31",
         "no original cdrecord"},
        // cdrkit: the name and version stand on the line before the copyright.
        {"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \nWodim 1.1.11\n"
         "Copyright (C) 2006 Cdrkit suite contributors\n"
         "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling",
         false, "Wodim 1.1.11", ""},
        {"no version here", false, "unknown cdrecord", ""},
    };
    std::string path = root + "/bin/cdrecord";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.output);
        // Each row gets a fresh Config because the permission for patched versions is a setting,
        // and so that no version from the row before can remain.
        Config* c = load(simulationSettings("cdrecordSimulationPath=" + path +
                                            (k.patchedAllowed ? "\ntryPatchedCdrecord=on\n" : "\n")));
        // printf with %s prints the text unchanged, whereas echo may interpret backslashes in some
        // shells. The text stands in single quotes, so no row may contain one.
        tool("cdrecord", std::string("printf '%s\\n' '") + k.output + "'");
        auto [message, help] = thrown([&] { c->checkCdrecordVersion(); });
        EXPECT_EQ(message, k.error);
        if (*k.error) {
            EXPECT_EQ(help, "/config/error/noOriginalCdrecord.html");
        }
        // The version is compared for refused rows too: it has to be stored before the exception
        // is thrown.
        EXPECT_STREQ(c->cdrecordVersion.c_str(), k.version);
    }
    Config* c = load(simulationSettings("cdrecordSimulationPath=" + path + "\n"));
    // The printed line is acceptable by itself, so only the exit status 3 can cause the error.
    tool("cdrecord", "echo 'Cdrecord 2.01 (x) Copyright (C) 2004'; exit 3");
    EXPECT_EQ(thrown([&] { c->checkCdrecordVersion(); }).first, "Error running \"cdrecord -version\"");
}

TEST_F(ReloadScratch, CdrecordWithResourceManagerPatchIsRefused) {
    std::string path = root + "/tools/cdrecord";
    Config* c = load("simulation=off\ncdrecordInternalPath=" + path + "\n");
    // Nothing has been written to this path yet, which makes this the case of an unreadable tool.
    EXPECT_EQ(thrown([&] { c->checkForResMgrPatch("cdrecord"); }),
              std::make_pair("Cannot read cdrecord (" + path + ")", std::string("/config/error/cdrecord.html")));
    // The word may fall on the border of two read blocks.
    std::string body(65533, 'x');
    // The word occupies bytes 65533 to 65538, so "res" ends the first 64 KiB and "mgr" begins the
    // next. A search that looks at each block of that size alone would miss it.
    spill(path, body + "resmgr and more");
    EXPECT_EQ(thrown([&] { c->checkForResMgrPatch("cdrecord"); }),
              std::make_pair(std::string("cdrecord with resmgr patch"), std::string("/config/error/resmgrPatch.html")));
    // The file ends one letter short of the word. A partial match at the end of the file must not
    // count.
    spill(path, body + "resmg");
    EXPECT_EQ(thrown([&] { c->checkForResMgrPatch("cdrecord"); }).first, "");
}

TEST_F(ReloadScratch, MkisofsVersionLines) {
    std::string path = root + "/bin/mkisofs";
    Config* c = load(simulationSettings());
    // The warning line contains "mkisofs" but no version and has to be passed over. The version
    // ends at the tab, and the "UTF-8" in it is what turns useUTF8 on.
    tool("mkisofs", "echo 'mkisofs: Warning: .mkisofsrc not found'\necho 'mkisofs 2.01-UTF-8\t(i686-pc-linux-gnu)'");
    c->testMkisofs();
    EXPECT_STREQ(c->mkisofsVersion.c_str(), "mkisofs 2.01-UTF-8");
    EXPECT_TRUE(c->useUTF8);
    tool("mkisofs", "echo 'genisoimage 1.1.11 (Linux)'");
    c->testMkisofs();
    EXPECT_STREQ(c->mkisofsVersion.c_str(), "genisoimage 1.1.11");
    // The same Config had the flag set a moment ago, so each test has to work it out again and not
    // merely switch it on.
    EXPECT_FALSE(c->useUTF8);
    // genisoimage started as mkisofs: the made-up first line is passed over.
    tool("mkisofs",
         "echo 'mkisofs 2.01 is not what you see here. This line is only a fake for too clever'\n"
         "echo 'GUIs and other frontend applications. In fact, this program is:'\n"
         "echo 'genisoimage 1.1.11 (Linux)'");
    c->testMkisofs();
    EXPECT_STREQ(c->mkisofsVersion.c_str(), "genisoimage 1.1.11");
    // A failing exit status counts even though the version line is good. The case after it is the
    // reverse, status 0 without a usable line, and gets a different message.
    tool("mkisofs", "echo 'mkisofs 2.01'; exit 1");
    EXPECT_EQ(thrown([&] { c->testMkisofs(); }).first, "Error running mkisofs -version");
    tool("mkisofs", "echo 'only .mkisofsrc warnings'");
    EXPECT_EQ(thrown([&] { c->testMkisofs(); }).first, "Cannot run mkisofs");
}

TEST_F(ReloadScratch, AudioToolVersionLines) {
    Config* c = load(simulationSettings("mpg123Path=" + root + "/bin/mpg123\nogg123Path=" + root + "/bin/ogg123\n"));
    struct Case {
        const char* tool;
        const char* output;
        const char* version;
    };
    // The first line of mpg123 contains 1.0/2.0/2.5, which must not be taken for its version. The
    // word before the number may be written with a capital or a small letter, and the semicolon
    // after 1.31.2 is dropped. For sox the number may follow "Version" or a bare "v".
    const Case cases[] = {
        {"mpg123", "High Performance MPEG 1.0/2.0/2.5 Audio Player\nVersion 0.59r (1999/Jun/15)", "0.59r"},
        {"mpg123", "High Performance MPEG 1.0/2.0/2.5 Audio Player\n\tversion 1.31.2; written and copyright by",
         "1.31.2"},
        {"ogg123", "ogg123 from vorbis-tools 1.0.1", "from vorbis-tools 1.0.1"},
        {"sox", "sox: Version 12.17.9", "12.17.9"},
        {"sox", "sox:      SoX v14.4.2\n\nUsage summary: [gopts] [[fopts] infile]...", "14.4.2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.output);
        tool(k.tool, std::string("printf '%s\\n' '") + k.output + "'");
        // The name is copied into a std::string because comparing two char pointers with == would
        // compare addresses and not text.
        std::string t(k.tool);
        if (t == "mpg123") {
            c->testMpg123();
            EXPECT_STREQ(c->mpg123Version.c_str(), k.version);
        } else if (t == "ogg123") {
            c->testOgg123();
            EXPECT_STREQ(c->ogg123Version.c_str(), k.version);
        } else {
            c->testSox();
            EXPECT_STREQ(c->soxVersion.c_str(), k.version);
        }
    }
    // All three tools treat silence with exit status 0 as a failure to run, and each links to the
    // error page of its own name.
    for (const char* t : {"mpg123", "ogg123", "sox"}) {
        tool(t, "exit 0");
        std::string path = root + "/bin/" + t;
        auto [message, help] = thrown([&] {
            if (std::string(t) == "mpg123")
                c->testMpg123();
            else if (std::string(t) == "ogg123")
                c->testOgg123();
            else
                c->testSox();
        });
        EXPECT_EQ(message, std::string("Cannot run ") + t + " (" + path + ")");
        EXPECT_EQ(help, std::string("/config/error/") + t + ".html");
    }
}

TEST_F(ReloadScratch, CdrecordOptionsComeFromItsHelp) {
    if (!simulatedDrivesBuilt()) GTEST_SKIP() << "the virtual drives are not built";
    Config* c = load(simulationSettings());
    c->detectCdrecordOptions();
    // Detection stores its findings as file values, which is why the third kind of value (2) is
    // read here.
    EXPECT_EQ(intItem("gracetime", 2), 2);
    EXPECT_TRUE(static_cast<Boolean*>(c->getItem("cdrecordWantsTAO")->fileValue)->value);
    // The active values change only at the next activation.
    EXPECT_EQ(c->getActiveInt("gracetime"), 9);

    std::string path = root + "/bin/cdrecord";
    // The setting starts as on, so the false expected below can only come from the detection.
    c = load(simulationSettings("cdrecordSimulationPath=" + path + "\ncdrecordWantsTAO=on\n"));
    tool("cdrecord", "echo 'Usage: cdrecord [options] track1...trackn'");
    c->detectCdrecordOptions();
    // The help text mentions no options, so gracetime comes out as 9 and not as the 2 found with
    // the virtual drive.
    EXPECT_EQ(intItem("gracetime", 2), 9);
    EXPECT_FALSE(static_cast<Boolean*>(c->getItem("cdrecordWantsTAO")->fileValue)->value);
}

// The disc and audio tools of this machine as Debian installs them:
// genisoimage as mkisofs, wodim as cdrecord, growisofs, mpg123, ogg123, sox.
TEST_F(ReloadScratch, InstalledToolsGiveTheirVersions) {
    Config* c = load(
        "simulation=off\nsetuid=off\n"
        "mkisofsInternalPath=/usr/bin/mkisofs\ncdrecordInternalPath=/usr/bin/cdrecord\n"
        "growisofsPath=/usr/bin/growisofs\nmpg123Path=/usr/bin/mpg123\nogg123Path=/usr/bin/ogg123\n"
        "soxPath=/usr/bin/sox\n");
    // Each tool found on the machine raises this count; at 0 the test reports itself as skipped,
    // so an empty run does not look like a pass.
    int checked = 0;
    if (present("/usr/bin/mkisofs")) {
        c->testMkisofs();
        EXPECT_FALSE(c->mkisofsVersion.isEmpty());
        // The version must hold a program name and a number separated by a blank, not just one of
        // them.
        EXPECT_NE(c->mkisofsVersion.indexOf(' '), -1) << c->mkisofsVersion.c_str();
        // cdrkit names its own program, not the made-up mkisofs line.
        char target[256] = "";
        // readlink does not end its result with a zero byte, so one byte of the zero-filled buffer
        // is kept free. It returns -1 when the path is not a link, and then the check of the name
        // is left out.
        if (readlink("/usr/bin/mkisofs", target, sizeof target - 1) > 0 && strstr(target, "genisoimage")) {
            EXPECT_EQ(c->mkisofsVersion.indexOf("genisoimage "), 0) << c->mkisofsVersion.c_str();
        }
        ++checked;
    }
    if (present("/usr/bin/cdrecord")) {
        EXPECT_EQ(thrown([&] { c->checkCdrecordVersion(); }).first, "");
        EXPECT_STRNE(c->cdrecordVersion.c_str(), "unknown cdrecord");
        // Its name and a version number, whichever cdrecord it is.
        std::string v = c->cdrecordVersion.str();
        // The search for a digit starts at the first blank, so a digit in the program's name does
        // not count. Without a blank it starts past the end and finds nothing, which fails the
        // test.
        EXPECT_NE(v.find_first_of("0123456789", v.find(' ')), std::string::npos) << v;
        char target[256] = "";
        if (readlink("/usr/bin/cdrecord", target, sizeof target - 1) > 0 && strstr(target, "wodim")) {
            EXPECT_EQ(v.rfind("Wodim ", 0), 0u) << v;
        }
        // This passes without the set-user-id bit because the settings above have setuid=off.
        EXPECT_EQ(thrown([&] { c->checkTool("cdrecord", true, false); }).first, "");
        ++checked;
    }
    if (present("/usr/bin/growisofs")) {
        EXPECT_EQ(thrown([&] { c->testGrowisofs(); }).first, "");
        int major = 0, minor = 0;
        // sscanf must fill both numbers, which needs digits on each side of a dot at the very
        // start of the version.
        EXPECT_EQ(sscanf(c->dvdToolsVersion.c_str(), "%d.%d", &major, &minor), 2) << c->dvdToolsVersion.c_str();
        EXPECT_EQ(c->dvdToolsVersion.indexOf(','), -1);
        ++checked;
    }
    if (present("/usr/bin/mpg123")) {
        c->testMpg123();
        EXPECT_FALSE(c->mpg123Version.isEmpty());
        ++checked;
    }
    if (present("/usr/bin/ogg123")) {
        c->testOgg123();
        EXPECT_NE(c->ogg123Version.indexOf("vorbis-tools"), -1) << c->ogg123Version.c_str();
        ++checked;
    }
    if (present("/usr/bin/sox")) {
        c->testSox();
        EXPECT_FALSE(c->soxVersion.isEmpty());
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "none of the disc and audio tools is installed";
}

TEST_F(ReloadScratch, RawDevicesMustExistAndBeOurs) {
    std::string gate = root + "/bin/rootGate";
    std::string calls = root + "/gate-calls";
    Config* c = load("simulation=off\nrootGatePath=" + gate + "\n");
    // The writer is entered by hand instead of being detected, so the check looks at exactly this
    // one path.
    c->writerCount = 1;
    // The "/" at the end has to be removed before the path is used and not only for the message:
    // with it, the plain file created below could not be found.
    c->writers[0].deviceFile.set((root + "/scd0/").c_str());
    auto [missing, noHelp] = thrown([&] { c->checkRawDevices(); });
    EXPECT_EQ(missing, "The raw device " + root + "/scd0 does not exist!");
    EXPECT_EQ(noHelp, "");

    // A device we may use already: the helper is not asked.
    std::string dev = root + "/scd0";
    // An ordinary file can take the place of the device, since only existence and access matter
    // here.
    spill(dev, "");
    tool("rootGate", "echo \"$@\" >> '" + calls + "'");
    EXPECT_EQ(thrown([&] { c->checkRawDevices(); }).first, "");
    EXPECT_FALSE(present(calls));

    if (geteuid() == 0) return;  // root may read and write any device node
    // A device we cannot use: the helper is asked with the device and our
    // uid, and the access test after it reports the outcome.
    ASSERT_EQ(chmod(dev.c_str(), 0), 0);
    auto [refused, help] = thrown([&] { c->checkRawDevices(); });
    EXPECT_EQ(refused, "Cannot read and/or write the raw device " + dev + "!");
    EXPECT_EQ(help, "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>$ chown svc " +
                        dev + "\n$ chmod u+rw " + dev + "</pre></td></tr></table>");
    // Comparing the whole log proves that the helper was started exactly once, with the command,
    // the device and the user number.
    EXPECT_EQ(reloadtest::slurp(calls), "prepareDevice " + dev + " " + std::to_string(c->uid) + "\n");

    // The arguments are "prepareDevice", the device and the user number, so $2 is the device. This
    // time the helper does repair the access, and the test after it succeeds.
    tool("rootGate", "chmod 600 \"$2\"");
    EXPECT_EQ(thrown([&] { c->checkRawDevices(); }).first, "");

    // In simulation nothing is looked at.
    ASSERT_EQ(unlink(dev.c_str()), 0);
    c = load(simulationSettings());
    c->writerCount = 1;
    c->writers[0].deviceFile.set(dev.c_str());
    EXPECT_EQ(thrown([&] { c->checkRawDevices(); }).first, "");
}
