// DVD writing, verification, disc reading and the cdrdao copy against small
// stand-in scripts whose output is fixed, so that every rule about the
// tools' lines can be checked (the real growisofs is never run here), and
// the scratch entries in /tmp against planted links and foreign directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CdBurnTestSupport.h"
#include "burn/Cdrdao.h"
#include "sys/ScratchFiles.h"

using cdburntest::CdRig;
using cdburntest::Client;

namespace {

// A directory of stand-in tools, made before the configuration names them.
struct Tools {
    Tools() : dir(prototest::scratchDir()) {}
    ~Tools() { prototest::removeTree(dir); }
    // Copies are forbidden because each copy's destructor would remove the same directory, and the
    // first would do so while the other still needs its scripts.
    Tools(const Tools&) = delete;
    Tools& operator=(const Tools&) = delete;
    // A /bin/sh script; returns its path.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        // The body follows the interpreter line unchanged, so it must be valid shell text. The
        // mode makes the file executable, and the returned path can then stand in a tool's path
        // setting.
        prototest::writeFile(path, "#!/bin/sh\n" + body, 0755);
        return path;
    }
    std::string dir;
};

// Puts each line on its own row, for the message that a failed check prints.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// A DVD+R in writer 0, reserved by the client, with a data tree session.
struct DvdJob {
    explicit DvdJob(cdburntest::Settings settings) : rig(std::move(settings), "dvd") {
        rig.file("readme.txt", "dvd\n");
        client.reserveWriter();
        client.openSession(rig.sessionDir);
        // Tests that write an image or copy a disc put their own hook in place of this one before
        // they run the job.
        client.jobSetup = [](BurnJob& j) { j.sourceKind = 1; };
        // Many checks look for the tools' own lines, marked MKISOFS or CDRECORD, among those the
        // client received.
        server().showMkisofs = 1;
        server().showCdrecord = 1;
        // The medium lives in the writer table and not in the client or the job, so tests can
        // change it here before a run and read the results from it afterwards.
        WriterTable::entry(0).medium.mediumType.set("DVD+R");
        WriterTable::entry(0).medium.isBlank = 1;
    }
    ServerPro& server() { return *client.server; }
    // Runs a single growisofs pass. The outcome comes back as text, either "done" or "exception: "
    // followed by the message, so that a table can hold both kinds.
    std::string growisofs() {
        return client.run([](BurnJob& s) { s.growisofs(); });
    }
    // The order of these two members matters: the rig is built first, since the client's session
    // is opened on its directory, and it is destroyed last.
    CdRig rig;
    Client client;
};

}  // namespace

// The exit status alone does not decide the result. Status 5 without an error line passes, status
// 1 without one fails, and some lines are an error even with status 0. Where there is a ":-(" line
// or a "FATAL:" line with a failing status, its text without the mark goes into the exception.
TEST(DvdWritingTest, GrowisofsLinesGiveProgressErrorsAndResults) {
    struct Case {
        const char* output;  // printf text of the stand-in
        int status;
        const char* result;  // "done" or the exception
        const char* hint;    // a line the client must get, or null
    };
    // The text passes through the shell's printf, so a percent sign is written twice and the line
    // end as an escaped backslash and n. In the second case 18768986112 of 25025314816 is 75
    // percent; the buffer figures later on that line are percentages too, but not the progress.
    const Case cases[] = {
        {"1073741824/4294967296 ( 25.0%%) @4.0x\\n", 0, "done", "HINT percentDone 25.000000"},
        {"18768986112/25025314816 (75.0%%) @2.0x, remaining 5:00 RBU 100.0%% UBU  99.8%%\\n", 0, "done",
         "HINT percentDone 75.000000"},
        {":-( write failed: Input/output error\\n", 5, "exception: growisofs [write failed: Input/output error]",
         nullptr},
        {":-[ WRITE@LBA=10h failed\\n:-( write failed\\n", 5, "exception: growisofs [write failed]", nullptr},
        {"nothing to see\\n", 5, "done", "MKISOFS nothing to see"},
        {"nothing to see\\n", 1, "exception: growisofs failed", nullptr},
        {"FATAL: no room\\n", 2, "exception: growisofs [no room]", nullptr},
        {":-( /dev/scd0: media is blank, aborting...\\n", 0, "exception: :-( /dev/scd0: media is blank, aborting...",
         nullptr},
        {"/dev/scd0: you most likely want to use -Z option\\n", 0,
         "exception: /dev/scd0: you most likely want to use -Z option", nullptr},
        {"  4000 extents written (7 MB)\\n", 0, "done", "HINT percentDone 100"},
        {"/dev/scd0: closing session\\n", 0, "done", "HINT fixating"},
    };
    // Every case gets a new directory, rig and client, so a line received in one case cannot
    // satisfy the check of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Tools tools;
        std::string fake = tools.script(
            "growisofs", "printf '" + std::string(c.output) + "'\nexit " + std::to_string(c.status) + "\n");
        DvdJob job({{"growisofsPath", fake}});
        EXPECT_EQ(job.growisofs(), c.result);
        // The cases that end in an exception carry no hint, and for them the result is the whole
        // check.
        if (c.hint != nullptr) {
            EXPECT_TRUE(job.client.hasLine(c.hint)) << joined(job.client.lines());
        }
    }
}

// Feeds one run that appends to a disc already in use and follows its numbers into the medium
// record, the client's hints and the log. The start block, 1048576, comes from the second number
// after -C.
TEST(DvdWritingTest, ExtentsAndMultisessionStartAdjustTheFigures) {
    Tools tools;
    // The order of these lines matters: the start block must be known before the first percentage,
    // which then serves as the zero point.
    std::string fake = tools.script("growisofs",
                                    "echo 'Executing: mkisofs -C 0,1048576 -M /dev/scd0'\n"
                                    "echo ' 50.00% done, estimate finish'\n"
                                    "echo ' 75.00% done, estimate finish'\n"
                                    "echo '1000 extents written (2 MB)'\n");
    DvdJob job({{"growisofsPath", fake}});
    ASSERT_EQ(job.growisofs(), "done");
    MediumRecord& m = WriterTable::entry(0).medium;
    EXPECT_EQ(m.blocksTotal, 2295104);
    // The free room is the whole disc less the start block: 2295104 - 1048576 = 1246528 blocks.
    EXPECT_EQ(m.blocksFree, 2295104 - 1048576);
    // An extent is a block of 2 KB, so 1000 extents are 2000 KB.
    EXPECT_EQ(m.imageKBWritten, 2000);
    // The blocks written are taken off the total and not off the free room: 2295104 - 1000 =
    // 2294104.
    EXPECT_EQ(m.blocksRemaining, 2295104 - 1000);
    // The first percentage after the multisession start counts as 0.
    EXPECT_TRUE(job.client.hasLine("HINT percentDone 0.000000")) << joined(job.client.lines());
    // The range from the first percentage to 100 is stretched to a full scale: (75 - 50) / (100 -
    // 50) gives 50 percent.
    EXPECT_TRUE(job.client.hasLine("HINT percentDone 50.000000")) << joined(job.client.lines());
    EXPECT_TRUE(job.client.hasLine("HINT KByte 2000")) << joined(job.client.lines());
    // The three figures are total, free and remaining in KB, each twice its number of blocks: 2 *
    // 2295104, 2 * 1246528 and 2 * 2294104.
    EXPECT_TRUE(job.client.hasLine("HINT capacity 4590208 2493056 4588208")) << joined(job.client.lines());
    // 1048576 blocks of 2 KB are 2048 MB.
    EXPECT_NE(job.rig.logText().find("2048 MB already in use"), std::string::npos);
}

TEST(DvdWritingTest, ArgumentsFollowTheMediumAndTheOptions) {
    struct Case {
        int sourceKind;
        const char* type;
        int isBlank;
        int format;
        int speed;
        const char* args;  // what the stand-in receives
    };
    // A blank disc is started with -Z and a used one continued with -M. An image takes -Z even on
    // a used disc, and so does a used disc when formatting is asked for, which also adds "tty". A
    // double-layer type adds "4gms", and a speed of 0 leaves the speed argument out.
    const Case cases[] = {
        {1, "DVD+R", 1, 0, 0, "-Z /dev/scd0 -use-the-force-luke=notray"},
        {1, "DVD+R", 0, 0, 4, "-M /dev/scd0 -use-the-force-luke=notray -speed=4"},
        {1, "DVD+R_DL", 1, 0, 0, "-Z /dev/scd0 -use-the-force-luke=notray,4gms"},
        {1, "DVD+R_DL", 0, 1, 0, "-Z /dev/scd0 -use-the-force-luke=notray,tty,4gms"},
        {2, "DVD+R", 0, 0, 0, "-Z /dev/scd0=@IMAGE@ -use-the-force-luke=notray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The script's loop stops at the first argument that starts with a dash and a letter other
        // than Z, M, s or u. Only growisofs's own arguments are printed, and the table need not
        // know those meant for mkisofs.
        Tools tools;
        // The stand-in tells its arguments (up to the mkisofs ones) and the
        // mkisofs it was given.
        std::string fake = tools.script("growisofs",
                                        "printf 'ARGS:'\nfor a; do case $a in -[!ZMsu]*) break;; esac; "
                                        "printf ' %s' \"$a\"; done\necho\necho \"MKISOFS=$MKISOFS\"\n");
        DvdJob job({{"growisofsPath", fake}, {"overburnSupport", "off"}});
        std::string image;
        if (c.sourceKind == 2) {
            image = job.rig.sessionDir + "/track001.iso";
            // The data tree has to go, so that the image is the only track in the session.
            prototest::removeTree(job.rig.trackDir());
            prototest::writeFile(image, std::string(4096, 'x'));
            // The constructor opened the session while the tree was still there, so it is opened
            // again to take in the image.
            job.client.openSession(job.rig.sessionDir);
        }
        ServerPro& s = job.server();
        // The kind is captured by value, so the hook does not depend on the table entry.
        job.client.jobSetup = [kind = c.sourceKind](BurnJob& j) { j.sourceKind = kind; };
        s.options.format = c.format;
        s.options.speed = c.speed;
        WriterTable::entry(0).medium.mediumType.set(c.type);
        WriterTable::entry(0).medium.isBlank = c.isBlank;
        ASSERT_EQ(job.growisofs(), "done");
        std::string want = c.args;
        // The image path differs with each rig and is known only now, so it replaces the 7
        // characters of the placeholder. Cases without a placeholder are compared as they stand.
        size_t at = want.find("@IMAGE@");
        if (at != std::string::npos) want.replace(at, 7, image);
        EXPECT_TRUE(job.client.hasLine("MKISOFS ARGS: " + want)) << joined(job.client.lines());
        // growisofs learns which mkisofs to run from its environment, and that must be the
        // configured one.
        EXPECT_TRUE(job.client.hasLine(std::string("MKISOFS MKISOFS=") + theConfig->getToolPath("mkisofs")))
            << joined(job.client.lines());
    }
    // Only the child got the variable.
    EXPECT_EQ(getenv("MKISOFS"), nullptr);
}

TEST(DvdWritingTest, ADriveThatCannotBeOpenedIsTriedThreeTimes) {
    Tools tools;
    std::string count = tools.dir + "/runs";
    std::string fake = tools.script("growisofs", "echo run >> '" + count +
                                                     "'\necho ':-( unable to open64(\"/dev/scd0\",O_RDONLY): "
                                                     "Device or resource busy'\nexit 1\n");
    DvdJob job({{"growisofsPath", fake}});
    // After the last try the client gets a message naming only the device, not the tool's line in
    // brackets as for other growisofs errors.
    EXPECT_EQ(job.client.run([](BurnJob& s) { s.writeDVD("growisofs"); }), "exception: unable to open /dev/scd0");
    EXPECT_EQ(prototest::readFile(count), "run\nrun\nrun\n");
}

TEST(DvdWritingTest, ABlankRewritableDiscIsFormattedFirst) {
    Tools tools;
    std::string format = tools.script("format", "echo \"FORMAT $*\"\necho '* formatting 42.5%'\n");
    std::string grow = tools.script("growisofs", "echo written\n");
    DvdJob job({{"growisofsPath", grow}, {"dvd+rw-formatPath", format}});
    // Only the type is changed here. The medium is still marked blank by the constructor, and both
    // together call for formatting.
    WriterTable::entry(0).medium.mediumType.set("DVD+RW");
    ASSERT_EQ(job.client.run([](BurnJob& s) { s.writeDVD("growisofs"); }), "done");
    EXPECT_TRUE(job.client.hasLine("HINT dvd-format started")) << joined(job.client.lines());
    // The formatter's output reaches the client under the same mark as the writer's, and its
    // percentage becomes an ordinary progress hint.
    EXPECT_TRUE(job.client.hasLine("MKISOFS FORMAT -force /dev/scd0")) << joined(job.client.lines());
    EXPECT_TRUE(job.client.hasLine("HINT percentDone 42.500000")) << joined(job.client.lines());
    EXPECT_TRUE(job.client.hasLine("MKISOFS written")) << joined(job.client.lines());
}

TEST(DvdWritingTest, VerificationCountsErrorsAndReportsProgress) {
    struct Case {
        const char* output;
        int status;
        const char* result;
    };
    // Lines that start with "error:" are counted, and the count makes the message. A read failure
    // is passed on with its own text, while a drive without a medium counts as done although the
    // tool ends with status 3.
    const Case cases[] = {
        {"700 MB total\\n1500 MB, 10 files\\n", 0, "done"},
        {"700 MB total\\nerror: a.txt differs\\nerror: b.txt differs\\n", 1, "exception: 2 verify errors"},
        {"Cannot read /dev/scd0\\n", 3, "exception: Cannot read /dev/scd0"},
        {"Cannot open /dev/scd0: No medium found\\n", 3, "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Tools tools;
        std::string fake =
            tools.script("verify", "printf '" + std::string(c.output) + "'\nexit " + std::to_string(c.status) + "\n");
        // The readcd path points to a program that does nothing, so no real reader is started on
        // the way.
        DvdJob job({{"verifyPath", fake}, {"readcdInternalPath", "/bin/true"}});
        EXPECT_EQ(job.client.run([](BurnJob& s) { s.verify(); }), c.result);
        // The writer is still in the verifying state after the run, even when the run ended in an
        // exception.
        EXPECT_EQ(WriterTable::entry(0).state.load(), WriterSlot::kVerifying);
        EXPECT_TRUE(job.client.hasLine("HINT verifying")) << joined(job.client.lines());
        // Only the first case has status 0, and only there does the tool report how much it has
        // read. 1500 * 100 / 700 is 214, which becomes 107 and then 53, the first value that is
        // not above 100.
        if (c.status == 0) {
            // 1500 MB of 700: 214, halved twice.
            EXPECT_TRUE(job.client.hasLine("HINT percentDone 53")) << joined(job.client.lines());
        }
    }
}

TEST(DvdWritingTest, NothingIsVerifiedWithTheLaserOffOrForAudio) {
    Tools tools;
    // Should this script be started after all, it would end with a failure status.
    std::string fake = tools.script("verify", "echo called\nexit 1\n");
    DvdJob job({{"verifyPath", fake}});
    job.server().options.laserOff = 1;
    EXPECT_EQ(job.client.run([](BurnJob& s) { s.verify(); }), "done");
    // The laser is switched on again, so that the second run is skipped for its audio track alone.
    job.server().options.laserOff = 0;
    prototest::removeTree(job.rig.trackDir());
    prototest::writeFile(job.rig.sessionDir + "/track001.wav", "RIFF");
    // The session is opened again because the data tree was replaced by an audio file after the
    // constructor had read it.
    job.client.openSession(job.rig.sessionDir);
    EXPECT_EQ(job.client.run([](BurnJob& s) { s.verify(); }), "done");
    EXPECT_EQ(job.client.all().find("HINT verifying"), std::string::npos);
}

// Builds the start of an ISO 9660 disc by hand. The descriptor claims 1000 blocks while the file
// holds only 32 sectors, so the expected size can come only from the descriptor and not from the
// amount of data read.
TEST(DvdWritingTest, TheVolumeDescriptorGivesTheSizeOfTheDisc) {
    Tools tools;
    // 16 empty sectors, then a primary volume descriptor of 1000 blocks of 2048 bytes.
    std::string pvd(2048, '\0');
    // Type 1 with the identifier "CD001" marks a primary volume descriptor, and the volume name is
    // a field of 32 characters padded with spaces.
    pvd[0] = 1;
    memcpy(&pvd[1], "CD001", 5);
    memcpy(&pvd[40], "MASTER                          ", 32);
    // The block count is stored low byte first: 1000 is 3 * 256 + 232, so byte 80 gets 232 and
    // byte 81 gets 3. The copy in the opposite byte order, which the standard also has, stays zero
    // here.
    pvd[80] = static_cast<char>(1000 & 0xff);
    pvd[81] = static_cast<char>(1000 >> 8);
    // The block size starts at byte 128, low byte first. 2048 is 8 * 256, so the low byte stays 0
    // and only the high one is set.
    pvd[129] = 2048 >> 8;
    std::string disc = std::string(16 * 2048, '\0') + pvd + std::string(15 * 2048, 'd');
    prototest::writeFile(tools.dir + "/disc", disc);
    // Messages go to the error stream and sectors to standard output, so the two must be kept
    // apart. The progress line ends in a carriage return and not in a newline.
    std::string readcd =
        tools.script("readcd", "echo \"$*\" >&2\nprintf 'addr: 1\\r' >&2\ncat '" + tools.dir + "/disc'\n");
    DvdJob job({{"readcdInternalPath", readcd}});
    // The starting value is one that no disc can give, so a result that was never stored shows up.
    int size = -1;
    EXPECT_EQ(job.client.run([&size](BurnJob& s) { size = s.run_readcd(0, 0); }), "done");
    EXPECT_EQ(size, 1000);
    // 1000 blocks of 2048 bytes are 2000 KB.
    EXPECT_NE(job.rig.logText().find("size = 2000 KB"), std::string::npos);
    EXPECT_NE(job.rig.logText().find("volume ID = MASTER"), std::string::npos);

    // Appending the sectors to a track needs the spool store: see the readImage test in tests/e2e.
}

TEST(DvdWritingTest, ReadcdFailureIsAnError) {
    Tools tools;
    std::string readcd = tools.script("readcd", "echo 'Cannot open SCSI driver' >&2\nexit 255\n");
    DvdJob job({{"readcdInternalPath", readcd}});
    EXPECT_EQ(job.client.run([](BurnJob& s) { s.run_readcd(0, 0); }), "exception: readcd failed");
}

// Calls the line parser directly, without starting a process. Kind 1 marks a progress line and 0
// the rest; a line without a buffer figure leaves the buffer at 100. A data track numbered 1 sets
// the medium's flag, and the one numbered 2 does not.
TEST(DvdWritingTest, CdrdaoLinesTellTheDataTrackAndTheProgress) {
    struct Case {
        const char* line;
        int kind;
        int written, total, buffer;
        bool dataTrack;
    };
    const Case cases[] = {
        {" 1      DATA    4      00:00:00(     0)     00:03:51(   276)", 0, 0, 0, 100, true},
        {" 1      AUDIO   0      00:00:00(     0)     00:03:51(   276)", 0, 0, 0, 100, false},
        {" 2      DATA    4      00:03:51(   276)     00:03:51(   276)", 0, 0, 0, 100, false},
        {"Wrote 5 of 10 MB (Buffer 87%).", 1, 5, 10, 87, false},
        {"Wrote 7 of 10 MB.", 1, 7, 10, 100, false},
        {"Writing track 01 (mode MODE1/MODE1 )...", 0, 0, 0, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The parser writes through a pointer into this record, so the record is declared first
        // and outlives it. A new pair for each case keeps a data track found earlier from showing
        // in the next.
        MediumRecord m;
        Cdrdao cd("/bin/true", &m);
        cd.parseLine(c.line);
        EXPECT_EQ(cd.lineKind, c.kind);
        EXPECT_EQ(cd.writtenMB, c.written);
        EXPECT_EQ(cd.totalMB, c.total);
        EXPECT_EQ(cd.buffer, c.buffer);
        EXPECT_EQ(m.hasDataTrack, c.dataTrack);
    }
}

TEST(DvdWritingTest, AFailedCdrdaoCopyIsAnErrorWithItsLastErrorLine) {
    Tools tools;
    std::string fake = tools.script("cdrdao",
                                    "echo \"ARGS $*\"\necho ' 1      DATA    4      00:00:00(     0)'\n"
                                    "echo 'Wrote 3 of 6 MB (Buffer 90%).'\n"
                                    "echo 'ERROR: Write data failed.'\necho 'ERROR: Writing failed.'\nexit 1\n");
    // The configured arguments may contain ${ID}, which stands for the writer's number: for writer
    // 0, "${ID}0" becomes "00". The default speed is used since the test sets no other.
    DvdJob job({{"cdrdaoInternalPath", fake}, {"cdrdaoArgs", "--buffers ${ID}0"}, {"defaultSpeed", "12"}});
    // Reader and writer are the same drive here, so the source and target devices in the expected
    // arguments are equal.
    job.client.jobSetup = [](BurnJob& j) { j.readerIndex = 0; };
    // Two error lines are printed, and the later one gives the message, without its "ERROR:" mark.
    EXPECT_EQ(job.client.run([](BurnJob& s) { s.run_cdrdaoCopy(); }), "exception: cdrdao failed: Writing failed.");
    EXPECT_TRUE(
        job.client.hasLine("CDRECORD ARGS copy -n --buffers 00 --speed 12 -v 2 --source-device 0,0,0 --device 0,0,0"))
        << joined(job.client.lines());
    EXPECT_TRUE(job.client.hasLine("HINT Track 01: 3 of 6")) << joined(job.client.lines());
    // What the lines told before the failure stays in the writer's entry: the data track, the
    // buffer at 90 and 3 of 6 MB as 50 percent.
    EXPECT_TRUE(WriterTable::entry(0).medium.hasDataTrack);
    EXPECT_EQ(WriterTable::entry(0).fifoPercent.load(), 90);
    EXPECT_EQ(WriterTable::entry(0).percentDone.load(), 50);
}

TEST(ScratchFilesTest, EntriesOthersCouldHavePlacedAreNotTrusted) {
    // The process number keeps test runs at the same time apart. A tree left by an earlier process
    // with that number is removed first, or the mkdir below would fail.
    std::string base = "/tmp/brn-scratch-test-" + std::to_string(getpid());
    prototest::removeTree(base);
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);

    // A fresh tree is made private.
    ScratchFiles::privateDirectory(base + "/a/b");
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory would not pass for one.
    ASSERT_EQ(lstat((base + "/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ScratchFiles::privateDirectory(base + "/a/b");  // again: it is ours

    // True only if the call throws with the "unsafe scratch" message; no exception, or one with
    // another message, gives false. Exceptions are thrown as raw pointers here, and the
    // ExceptionPtr takes over the object.
    auto refused = [](const std::function<void()>& f) {
        try {
            f();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            return std::string(e->getMessage()).find("unsafe scratch") != std::string::npos;
        }
        return false;
    };
    // A link in place of a directory, a directory others may write.
    ASSERT_EQ(symlink(base.c_str(), (base + "/link").c_str()), 0);
    // The link leads to the base, which is private and ours, so only the link itself can be the
    // reason for the refusal. It also stands in the middle of the path, so the parents must be
    // checked as well.
    EXPECT_TRUE(refused([&] { ScratchFiles::privateDirectory(base + "/link/x"); }));
    ASSERT_EQ(mkdir((base + "/open").c_str(), 0777), 0);
    // mkdir reduces its mode by the process's umask, for example 0777 to 0755 with 022, so the
    // open mode has to be set separately.
    chmod((base + "/open").c_str(), 0777);
    EXPECT_TRUE(refused([&] { ScratchFiles::privateDirectory(base + "/open"); }));

    // A file: a link is not followed, a file of ours from before is replaced.
    prototest::writeFile(base + "/target", "keep");
    ASSERT_EQ(symlink((base + "/target").c_str(), (base + "/f").c_str()), 0);
    EXPECT_TRUE(refused([&] { ScratchFiles::freshFile(base + "/f"); }));
    // The refusal must come before the file is emptied, or the link's target would have lost its
    // content.
    EXPECT_EQ(prototest::readFile(base + "/target"), "keep");
    prototest::writeFile(base + "/g", "old");
    ScratchFiles::freshFile(base + "/g");
    EXPECT_EQ(prototest::readFile(base + "/g"), "");
    ASSERT_EQ(lstat((base + "/g").c_str(), &st), 0);
    // The replaced file ends up empty and open to its owner only, whatever mode the old one had.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    prototest::removeTree(base);
}

TEST(ScratchFilesTest, RuntimeDirectoryIsPrivateToTheDaemon) {
    std::string base = "/tmp/brn-runtime-test-" + std::to_string(getpid());
    prototest::removeTree(base);
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/open").c_str(), 0700), 0);
    chmod((base + "/open").c_str(), 0777);
    ASSERT_EQ(mkdir((base + "/mine").c_str(), 0700), 0);
    ASSERT_EQ(symlink((base + "/mine").c_str(), (base + "/link").c_str()), 0);
    const char* oldTmp = getenv("TMPDIR");
    // The value is copied at once because setenv may invalidate the pointer from getenv.
    // Afterwards the old pointer serves only to tell whether the variable was set.
    std::string savedTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", base.c_str(), 1);
    struct Case {
        const char* named;  // BURNERD_RUNTIME_DIR, nullptr for unset
        bool taken;         // that directory is used, else a new one in TMPDIR
    } cases[] = {
        {nullptr, false},    {"/rt", true},     // missing: made
        {"/rt/", true},                         // again, with a trailing slash: it is ours
        {"/mine", true},     {"/open", false},  // others may write there
        {"/link", false},                       // a link is not followed
        {"relative", false},
    };
    // The cases share one base and depend on their order: "/rt" is made by the second and must be
    // accepted as already there by the third.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.named ? k.named : "(unset)");
        std::string named;
        if (k.named == nullptr) {
            unsetenv("BURNERD_RUNTIME_DIR");
        } else {
            named = k.named[0] == '/' ? base + k.named : k.named;
            setenv("BURNERD_RUNTIME_DIR", named.c_str(), 1);
        }
        // Starts as true, so the call must clear it itself when it takes the named directory.
        bool made = true;
        std::string dir = ScratchFiles::chooseRuntimeDirectory(made);
        // The flag tells that a new directory was made in TMPDIR. A missing named directory that
        // gets created, such as "/rt", still counts as taken and gives false.
        EXPECT_EQ(made, !k.taken);
        if (k.taken) {
            while (named.size() > 1 && named.back() == '/') named.pop_back();
            EXPECT_EQ(dir, named);
        } else {
            // Searching backwards from position 0 can match only at the start, so this checks the
            // prefix; the rest of the name is left open.
            EXPECT_EQ(dir.rfind(base + "/Burnerd-", 0), 0u) << dir;
        }
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        // Only the new directories are removed. The named ones stay, and "/rt" is needed by later
        // cases and by the checks after the loop.
        if (made) rmdir(dir.c_str());
    }
    // The environment belongs to the whole process, so it is put back before other tests run.
    unsetenv("BURNERD_RUNTIME_DIR");
    if (oldTmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");

    // The blank tree below it: made private, only below the base, no way out.
    std::string rt = base + "/rt";
    // The first argument is the limit and the second the directory wanted. The base exists since
    // the loop above, while both levels below it are still to be made.
    ScratchFiles::privateDirectoryBelow(rt, rt + "/Burnerd/blank");
    struct stat st;
    ASSERT_EQ(lstat((rt + "/Burnerd/blank").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ScratchFiles::privateDirectoryBelow(rt, rt + "/Burnerd/blank");  // again: it is ours
    auto refused = [](const std::function<void()>& f) {
        try {
            f();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            return std::string(e->getMessage()).find("unsafe scratch") != std::string::npos;
        }
        return false;
    };
    EXPECT_TRUE(refused([&] { ScratchFiles::privateDirectoryBelow(rt, base + "/elsewhere"); }));
    EXPECT_TRUE(refused([&] { ScratchFiles::privateDirectoryBelow(rt, rt + "/../escape"); }));
    // Here the path does lie below the base, but the base itself can be written by others.
    EXPECT_TRUE(refused([&] { ScratchFiles::privateDirectoryBelow(base + "/open", base + "/open/x"); }));
    ASSERT_EQ(symlink(base.c_str(), (rt + "/ln").c_str()), 0);
    // By its text this path is inside the base, but the link leads out of it, so comparing the
    // names alone would not be enough.
    EXPECT_TRUE(refused([&] { ScratchFiles::privateDirectoryBelow(rt, rt + "/ln/x"); }));
    // A refusal must leave nothing behind. These are the two places where the ".." path and the
    // link would have put a directory.
    EXPECT_NE(access((base + "/escape").c_str(), F_OK), 0);
    EXPECT_NE(access((base + "/x").c_str(), F_OK), 0);
    prototest::removeTree(base);
}

// dvd+rw-mediainfo's lines for DVD and Blu-ray media: the profile gives the
// type, the free blocks of the last open track (or, without one, the
// unformatted capacity) the medium's size; a BD-R of more than one layer's
// size is a multi-layer disc.
TEST(DvdWritingTest, MediaInformationGivesTypeAndSize) {
    struct Case {
        const char* name;
        const char* output;  // the stand-in's lines
        const char* type;
        int blank, blocks, free;
    };
    // Where a track is open, the size is its start plus its free blocks: 1008 + 24437776 =
    // 24438784, more than one layer's 12219392 and so a multi-layer disc. Free is -1 if no track
    // reports free blocks. An unrecognised profile leaves the type alone, and a number too large
    // to hold gives size 0.
    const Case cases[] = {
        {"blank BD-R XL (published run)",
         " Mounted Media:         41h, BD-R SRM\n"
         " Current Write Speed:   2.0x4495=8990KB/s\n"
         "READ DISC INFORMATION:\n Disc status:           blank\n"
         "READ FORMAT CAPACITIES:\n unformatted: 48878592*2048=100103356416\n"
         " 00h(c000): 47305728*2048=96882130944\n",
         "BD-R_DL", 1, 48878592, -1},
        {"blank single-layer BD-R",
         " Mounted Media:         41h, BD-R SRM\n Disc status:           blank\n"
         "READ FORMAT CAPACITIES:\n unformatted: 12219392*2048=25025314816\n"
         "READ TRACK INFORMATION[#1]:\n Track State:           blank\n"
         " Track Start Address:   0*2KB\n Free Blocks:           12219392*2KB\n",
         "BD-R", 1, 12219392, 12219392},
        {"appendable dual-layer BD-R",
         " Mounted Media:         41h, BD-R SRM\n Disc status:           appendable\n"
         "READ TRACK INFORMATION[#1]:\n Track State:           complete\n"
         " Track Start Address:   0*2KB\n Track Size:            1000*2KB\n"
         "READ TRACK INFORMATION[#2]:\n Track State:           invisible incremental\n"
         " Track Start Address:   1008*2KB\n Free Blocks:           24437776*2KB\n",
         "BD-R_DL", 0, 24438784, 24437776},
        {"BD-RE",
         " Mounted Media:         43h, BD-RE\n Disc status:           complete\n"
         "READ FORMAT CAPACITIES:\n unformatted: 12219392*2048=25025314816\n",
         "BD-RE", 0, 12219392, -1},
        {"blank DVD+RW (published run)",
         " Mounted Media:         1Ah, DVD+RW\n Disc status:           blank\n"
         "READ FORMAT CAPACITIES:\n unformatted:  2295104*2048=4700372992\n"
         "READ TRACK INFORMATION[#1]:\n Free Blocks:           2295104*2KB\n",
         "DVD+RW", 1, 2295104, 2295104},
        {"blank DVD+R DL",
         " Mounted Media:         2Bh, DVD+R Double Layer\n Disc status:           blank\n"
         "READ TRACK INFORMATION[#1]:\n Track State:           blank\n"
         " Track Start Address:   0*2KB\n Free Blocks:           4173824*2KB\n",
         "DVD+R_DL", 1, 4173824, 4173824},
        {"pressed BD-ROM keeps the type before",
         " Mounted Media:         40h, BD-ROM\n Disc status:           complete\n", "CD-R", 0, 0, -1},
        {"absurd figures are no size",
         " Mounted Media:         43h, BD-RE\n"
         " unformatted: 99999999999999999999*2048=1\n",
         "BD-RE", 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tools tools;
        // The lines go through a file and cat, so the shell and printf interpret nothing in them.
        prototest::writeFile(tools.dir + "/out.txt", c.output);
        std::string fake = tools.script("dvd+rw-mediainfo", "cat '" + tools.dir + "/out.txt'\n");
        DvdJob job({{"dvd+rw-mediainfoPath", fake}});
        MediumRecord& m = WriterTable::entry(0).medium;
        // Left-over values from an earlier disc are planted here. The run must replace the sizes
        // with 0 and -1 when the tool reports none, and clear the blank mark set by the
        // constructor unless the status says blank.
        m.mediumType.set("CD-R");
        m.reportedBlocks = 7;
        m.reportedFree = 7;
        ASSERT_EQ(job.client.run([](BurnJob& s) { s.run_DVDplusRW_mediainfo(); }), "done");
        EXPECT_STREQ(m.mediumType.c_str(), c.type);
        EXPECT_EQ(m.isBlank, c.blank);
        EXPECT_EQ(m.reportedBlocks, c.blocks);
        EXPECT_EQ(m.reportedFree, c.free);
    }
}

// The capacity figures come from the medium (or the size of its type), and
// a job bigger than the room left is refused before growisofs runs.
TEST(DvdWritingTest, CapacityFollowsTheMediumAndTooBigIsRefused) {
    struct Case {
        const char* type;
        int reported, reportedFree;
        int isBlank;
        long long imageBytes;  // sourceKind 2, or 0: the data tree
        const char* result;
        int total;  // blocksTotal after the run
    };
    const long long sixGB = 6000000000LL;
    // A reported size of 0 with -1 free means no figures, so the type's size is used; reported
    // ones win, as 4173800 does over 4173824. In blocks of 2048, 6 GB is about 2929688, too much
    // for a DVD+R of 2295104. 26 GB is about 12695313, more than a BD-R's 12219392 but less than
    // the double-layer size.
    const Case cases[] = {
        {"DVD+R_DL", 0, -1, 1, sixGB, "done", 4173824},
        {"DVD+R", 0, -1, 1, sixGB, "exception: may not fit", 0},
        {"DVD+R_DL", 4173800, 4173800, 1, 0, "done", 4173800},
        {"BD-R", 0, -1, 1, 20000000000LL, "done", 12219392},
        {"BD-R", 0, -1, 1, 26000000000LL, "exception: may not fit", 0},
        {"BD-R_DL", 24438784, 24438784, 1, 26000000000LL, "done", 24438784},
        {"DVD-RAM", 0, -1, 1, 0, "done", 2236704},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.imageBytes));
        Tools tools;
        std::string ran = tools.dir + "/ran";
        std::string fake = tools.script("growisofs", "touch '" + ran + "'\necho '  10 extents written (0 MB)'\n");
        DvdJob job({{"growisofsPath", fake}, {"overburnSupport", "off"}});
        if (c.imageBytes > 0) {
            // A sparse image: its size costs no disk.
            std::string image = job.rig.sessionDir + "/track001.iso";
            prototest::removeTree(job.rig.trackDir());
            prototest::writeFile(image, "");
            ASSERT_EQ(truncate(image.c_str(), c.imageBytes), 0);
            // Opened again so that the session holds the image and no longer the tree that the
            // constructor found.
            job.client.openSession(job.rig.sessionDir);
            job.client.jobSetup = [](BurnJob& j) { j.sourceKind = 2; };
        }
        MediumRecord& m = WriterTable::entry(0).medium;
        m.mediumType.set(c.type);
        m.isBlank = c.isBlank;
        m.reportedBlocks = c.reported;
        m.reportedFree = c.reportedFree;
        // A refused job must leave this figure alone, so the table's 0 for those cases is the
        // value set here.
        m.blocksTotal = 0;
        EXPECT_EQ(job.growisofs(), c.result);
        struct stat st;
        EXPECT_EQ(stat(ran.c_str(), &st) == 0, c.total > 0) << "growisofs runs only for a job that fits";
        EXPECT_EQ(m.blocksTotal, c.total);
        if (c.total > 0) {
            // Nothing is in use on these discs, so total and free are equal, and the last figure
            // lacks the 10 extents written. For 4173824 blocks the line ends in 8347648 8347648
            // 8347628, in KB.
            std::string capacity = "HINT capacity " + std::to_string(2 * c.total) + " " + std::to_string(2 * c.total) +
                                   " " + std::to_string(2 * (c.total - 10));
            EXPECT_TRUE(job.client.hasLine(capacity)) << joined(job.client.lines());
        }
    }
}
