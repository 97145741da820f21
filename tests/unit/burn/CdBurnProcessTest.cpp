// Medium inspection, image creation and CD writing against the virtual
// drives (cdrecord-dummy, Didazedez-dummy, dvd+rw-mediainfo-dummy) and the
// real genisoimage: what reaches the virtual disc is read back and listed
// with isoinfo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CdBurnTestSupport.h"

using cdburntest::CdRig;
using cdburntest::Client;
using cdburntest::shell;

namespace {

// With -f isoinfo prints one full path per line, with -R under the Rock Ridge names, so callers
// can search for "/docs/readme.txt" in its original spelling. extra carries further options, such
// as "-T n" for a later session.
std::string isoFiles(const std::string& image, const std::string& extra = "") {
    return shell("isoinfo -R -f " + extra + " -i '" + image + "'");
}

// Returns the file's bytes as isoinfo writes them to standard output. shell() mixes in standard
// error, so a caller's comparison for equality also fails if isoinfo prints a warning.
std::string extract(const std::string& image, const std::string& path, const std::string& extra = "") {
    return shell("isoinfo -R " + extra + " -i '" + image + "' -x '" + path + "'");
}

// The data of the drive's last session, in a file.
std::string readBack(CdRig& rig) {
    // The name is fixed within a rig, so a second call overwrites the first result. The file goes
    // away with the scratch directory.
    std::string out = rig.config.dir + "/readback.iso";
    shell("'" + cdburntest::simTool("simdrive") + "' read 0 > '" + out + "'");
    return out;
}

// Builds the same text on each call from a fixed seed, so a failure can be repeated and a shorter
// text is a prefix of a longer one. The letter comes from the upper bits because the low bits of
// such a generator repeat quickly. The first step gives v = 3554416254, v >> 16 = 54236, a
// multiple of 26, hence 'a'.
std::string randomText(size_t n) {
    std::string s;
    unsigned v = 12345;
    for (size_t i = 0; i < n; i++) {
        v = v * 1103515245u + 12345u;
        s += static_cast<char>('a' + (v >> 16) % 26);
    }
    return s;
}

// Forgets what was learnt about the medium, so that later checks see figures from a new reading
// and not leftovers of the previous step. burnFree is carried over because it describes the drive
// and not the disc.
void resetMedium(WriterSlot& slot) {
    bool burnFree = slot.medium.burnFree;
    slot.medium = MediumRecord();
    slot.medium.burnFree = burnFree;
}

}  // namespace

TEST(CdBurnProcessTest, OnTheFlyWriteHoldsTheImageAndASecondSessionAddsToIt) {
    // mkisofs-dummy runs genisoimage, with the medium's image file for "-M".
    CdRig rig(cdburntest::Settings{{"mkisofsInternalPath", cdburntest::simTool("mkisofs-dummy")}});
    rig.sim("insert 0 CD-R");
    // 300000 bytes fill 147 sectors of 2048 bytes. Together with the 16 reserved sectors at the
    // start of an ISO image this exceeds the 150 blocks expected below.
    std::string big = randomText(300000);
    rig.file("docs/readme.txt", "first session\n");
    rig.file("data/big.bin", big);
    Client client;
    client.reserveWriter();
    client.openSession(rig.sessionDir);
    ServerPro& s = *client.server;
    // Leaves the disc open. With closeCD at 1 there would be no second session to append.
    s.options.closeCD = 0;
    WriterSlot& slot = WriterTable::entry(0);

    // The order matters: readTOC finds out whether there is a session to continue, run_mkisofs
    // prepares the image accordingly, and run_cdrecord writes it.
    EXPECT_EQ(client.run([](BurnJob& srv) {
        srv.readTOC();
        srv.run_mkisofs();
        srv.run_cdrecord();
    }),
              "done");
    int firstBlocks = slot.medium.imageBlocks;
    EXPECT_GT(firstBlocks, 150);
    // The job does not put the slot back to kReserved when it ends, which is why the second
    // session below sets the state by hand.
    EXPECT_EQ(slot.state.load(), WriterSlot::kFixating);
    EXPECT_EQ(slot.percentDone.load(), 100);
    std::string track = readBack(rig);
    std::string listing = isoFiles(track);
    EXPECT_NE(listing.find("/docs/readme.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/data/big.bin"), std::string::npos) << listing;
    EXPECT_EQ(extract(track, "/data/big.bin"), big);
    struct stat st;
    ASSERT_EQ(stat(track.c_str(), &st), 0);
    // A lower bound and not an equality, because the track may be longer than the image, for
    // instance through padding.
    EXPECT_GE(st.st_size, static_cast<off_t>(firstBlocks) * 2048);

    // The second session: the disc is appendable, so mkisofs continues it.
    resetMedium(slot);
    // Restores the state that reserveWriter() had set, since the first write left the slot at
    // kFixating.
    slot.state = WriterSlot::kReserved;
    rig.file("docs/second.txt", "second session\n");
    EXPECT_EQ(client.run([](BurnJob& srv) {
        srv.readTOC();
        srv.run_mkisofs();
        srv.run_cdrecord();
    }),
              "done");
    // The record was emptied above, so a value over 0 must come from the second run, which found
    // the first session on the disc.
    EXPECT_GT(slot.medium.nextWritable, 0);
    std::string log = rig.logText();
    // The quotes belong to the searched text because the log shows each argument in quotes. -C
    // passes the session offsets to mkisofs and -M names the earlier image to merge.
    EXPECT_NE(log.find("\"-C\""), std::string::npos);
    EXPECT_NE(log.find("\"-M\""), std::string::npos);
    // The whole disc is needed here and not readBack(), which returns just the last session: the
    // merged directory in the second session points back to sectors of the first.
    std::string disc = shell("'" + cdburntest::simTool("simdrive") + "' image 0");
    // Cuts the printed path at its line end, as a newline inside the quoted file name would make
    // isoinfo fail.
    disc = disc.substr(0, disc.find('\n'));
    // The first free sector found before the second write is where that session begins, and -T
    // tells isoinfo to look for the file system there.
    std::string offset = "-T " + std::to_string(slot.medium.nextWritable);
    std::string both = isoFiles(disc, offset);
    EXPECT_NE(both.find("/docs/second.txt"), std::string::npos) << both;
    EXPECT_NE(both.find("/docs/readme.txt"), std::string::npos) << "the first session stays visible\n" << both;
    // The big file was written once, in the first session, so reading it through the second
    // directory proves that the merged entries point to the right sectors.
    EXPECT_EQ(extract(disc, "/data/big.bin", offset), big);

    std::vector<std::string> lines = client.lines();
    bool msinfo = false, fixating = false, done = false;
    for (const std::string& l : lines) {
        // rfind with position 0 is a starts-with test. The offset that follows is left open here;
        // MsinfoAndTocFigures checks it.
        if (l.rfind("HINT msinfo 0 ", 0) == 0) msinfo = true;
        if (l == "HINT fixating") fixating = true;
        if (l == "HINT percentDone 100") done = true;
    }
    EXPECT_TRUE(msinfo);
    EXPECT_TRUE(fixating);
    EXPECT_TRUE(done);
}

TEST(CdBurnProcessTest, WriteThroughTheImageFile) {
    CdRig rig(cdburntest::Settings{{"imageOnTheFly", "off"}});
    rig.sim("insert 0 CD-R");
    std::string text = randomText(100000);
    rig.file("a.txt", text);
    Client client;
    client.reserveWriter();
    client.openSession(rig.sessionDir);
    client.server->options.closeCD = 1;
    EXPECT_EQ(client.run([](BurnJob& srv) {
        srv.run_mkisofs();
        srv.run_cdrecord();
    }),
              "done");
    // The path that CdRig gave writer 0, inside the scratch directory.
    std::string image = theConfig->writers[0].imageFile.str();
    std::string made = prototest::readFile(image);
    // Stops the test here because an empty image would pass what follows: 0 % 2048 is 0, and
    // comparing zero bytes succeeds.
    ASSERT_GT(made.size(), 0u);
    EXPECT_EQ(made.size() % 2048, 0u);
    // The division leaves no remainder, as the size was just shown to be a multiple of 2048.
    EXPECT_EQ(WriterTable::entry(0).medium.imageKBWritten, static_cast<int>(made.size() / 1024));
    std::string track = prototest::readFile(readBack(rig));
    // The track may run on past the image, so its length is checked first and then just the
    // leading made.size() bytes are compared.
    ASSERT_GE(track.size(), made.size());
    EXPECT_TRUE(track.compare(0, made.size(), made) == 0) << "the disc holds the image file";
    EXPECT_TRUE(client.hasLine("HINT CD was closed"));
    EXPECT_NE(rig.sim("show 0").find("complete"), std::string::npos) << rig.sim("show 0");
}

TEST(CdBurnProcessTest, BlankFastMakesACdRwBlankAgain) {
    CdRig rig(cdburntest::Settings{{"imageOnTheFly", "off"}});
    rig.sim("insert 0 CD-RW");
    rig.file("a.txt", "to be blanked\n");
    Client client;
    client.reserveWriter();
    client.openSession(rig.sessionDir);
    WriterSlot& slot = WriterTable::entry(0);
    EXPECT_EQ(client.run([](BurnJob& srv) {
        srv.run_mkisofs();
        srv.run_cdrecord();
        srv.readTOC();
    }),
              "done");
    // Shows that the write and the TOC reading took effect; otherwise the later check for a blank
    // disc would prove nothing.
    EXPECT_EQ(slot.medium.isBlank, 0);
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.run_cdrecordBlank("fast"); }), "done");
    EXPECT_EQ(slot.state.load(), WriterSlot::kBlanking);
    // Set by the blanking job itself, before any new TOC is read. The readTOC at the end confirms
    // it from the drive.
    EXPECT_EQ(slot.medium.isBlank, 1);
    EXPECT_EQ(slot.percentDone.load(), 100);
    // Blanking reports its progress with six decimals, whereas writing sends whole numbers such as
    // "percentDone 100".
    EXPECT_TRUE(client.hasLine("HINT percentDone 100.000000"));
    EXPECT_NE(rig.sim("show 0").find("CD-RW blank"), std::string::npos) << rig.sim("show 0");
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.readTOC(); }), "done");
    EXPECT_EQ(slot.medium.isBlank, 1);
}

TEST(CdBurnProcessTest, BlankFailureCarriesCdrecordsText) {
    CdRig rig;
    // A CD-R cannot be erased, so the drive refuses the blank command.
    rig.sim("insert 0 CD-R");
    Client client;
    client.reserveWriter();
    std::string outcome = client.run([](BurnJob& srv) { srv.run_cdrecordBlank("fast"); });
    // The sense text of the command that failed, not a generic one.
    EXPECT_EQ(outcome, "exception: cannot write medium - incompatible format");
    // The disc really is blank, but no TOC was read and the blanking failed, so nothing may have
    // marked it as such.
    EXPECT_NE(WriterTable::entry(0).medium.isBlank, 1);
}

TEST(CdBurnProcessTest, NoMediumAndTheTray) {
    CdRig rig;
    Client client;
    client.reserveWriter();
    // Neither of the two answers, 0 and 1, so a job that never assigned it would be noticed.
    int result = -1;
    EXPECT_EQ(client.run([&](BurnJob& srv) { result = srv.noDisc(false); }), "done");
    EXPECT_EQ(result, 1);
    EXPECT_NE(rig.sim("show 0").find("tray closed"), std::string::npos);
    // The argument asks for the tray to be opened if no disc is found. With false, as above, the
    // tray stays as it was.
    EXPECT_EQ(client.run([&](BurnJob& srv) { result = srv.noDisc(true); }), "done");
    EXPECT_EQ(result, 1);
    EXPECT_NE(rig.sim("show 0").find("tray open"), std::string::npos) << "the user is shown the open tray";

    rig.sim("insert 0 CD-R");
    rig.sim("close 0");
    // With a disc present the answer is 0 even though opening the tray was allowed.
    EXPECT_EQ(client.run([&](BurnJob& srv) { result = srv.noDisc(true); }), "done");
    EXPECT_EQ(result, 0);
    // An open tray is left open: no second eject.
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.ejectMedium(); }), "done");
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.ejectMedium(); }), "done");
    EXPECT_NE(rig.sim("show 0").find("tray open"), std::string::npos);
}

TEST(CdBurnProcessTest, TrayThatDoesNotOpen) {
    CdRig rig;
    rig.sim("insert 0 CD-R");
    rig.sim("fault 0 traystuck");
    Client client;
    client.reserveWriter();
    std::string outcome = client.run([](BurnJob& srv) { srv.ejectMedium(); });
    // Compares just the beginning of the message and prints the full text on failure.
    EXPECT_EQ(outcome.rfind("exception: Cannot open tray ", 0), 0u) << outcome;
}

TEST(CdBurnProcessTest, WrongMediumTypeIsEjectedWith901) {
    CdRig rig;
    rig.sim("insert 0 CD-R");
    Client client;
    client.reserveWriter();
    // Starts as the opposite of the expected answer, so that EXPECT_FALSE shows the job has set
    // it.
    bool ok = true;
    // Must be set before run(), because a new job takes the session's options as they are at that
    // moment.
    client.server->options.medium.set("DVD+R");
    EXPECT_EQ(client.run([&](BurnJob& srv) { ok = srv.isMediumOK(); }), "done");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(client.hasLine("901 CD-R"));
    EXPECT_TRUE(client.hasLine("901 DVD+R expected, CD-R found -> eject"));
    EXPECT_NE(rig.sim("show 0").find("tray open"), std::string::npos);

    // A CD-RW request with a CD-R inserted: the media information does not
    // tell them apart, so the CD is taken as asked.
    rig.sim("close 0");
    // The tray had to be closed first, since the refusal above ejected the disc.
    client.server->options.medium.set("CD-RW");
    EXPECT_EQ(client.run([&](BurnJob& srv) { ok = srv.isMediumOK(); }), "done");
    EXPECT_TRUE(ok);
    // The request itself is changed from CD-RW to CD-R, and the change made in the job is visible
    // in the session's options after it.
    EXPECT_STREQ(client.server->options.medium.c_str(), "CD-R");
}

TEST(CdBurnProcessTest, WriteProtectionByKey) {
    CdRig rig(cdburntest::Settings{{"imageOnTheFly", "off"}});
    rig.sim("insert 0 CD-R");
    rig.file("mine.txt", "owned by abc\n");
    Client client;
    client.reserveWriter();
    client.openSession(rig.sessionDir);
    ServerPro& s = *client.server;
    WriterSlot& slot = WriterTable::entry(0);
    // The key goes into the preparer field of the image, where the loop below finds it again as
    // preparerId.
    s.options.writeProtection.set("abc");
    s.options.closeCD = 0;
    EXPECT_EQ(client.run([](BurnJob& srv) {
        srv.run_mkisofs();
        srv.run_cdrecord();
    }),
              "done");
    // The key is on the disc by now; from here on the session asks for no write protection of its
    // own.
    s.options.writeProtection.set("");

    struct Case {
        const char* acceptKey;
        int rejectWithout;
        bool accepted;
        const char* status;
    };
    // "ABC" is accepted for a disc marked "abc", so the comparison ignores case, while the 903
    // line reports the key as it stands on the disc.
    const Case cases[] = {
        {"ABC", 0, true, "903 abc"},
        {"zzz", 0, false, "905 invalid user ID \"abc\" -> eject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.acceptKey);
        // isMediumOK needs a closed tray and, after the reset below, has to take the key from the
        // disc again rather than from the previous case.
        rig.sim("close 0");
        resetMedium(slot);
        s.options.acceptKey.set(c.acceptKey);
        // The opposite of the expected answer, so an unassigned result fails in either case.
        bool ok = !c.accepted;
        EXPECT_EQ(client.run([&](BurnJob& srv) { ok = srv.isMediumOK(); }), "done");
        EXPECT_EQ(ok, c.accepted);
        EXPECT_EQ(slot.medium.preparerId.str(), "Key: abc, Burnerd Pro 2.7.3");
        EXPECT_TRUE(client.hasLine(c.status));
    }
    // The last case of the table is the refused one, so the tray must be open now. An accepted
    // case placed last would break this check.
    EXPECT_NE(rig.sim("show 0").find("tray open"), std::string::npos);

    // An empty disc for a job that wants one is refused; so is a blank one
    // for a job that rejects blanks.
    rig.sim("close 0");
    resetMedium(slot);
    // The disc holds a session, so a job that waits for an empty one must turn it down with 900.
    s.options.waitForEmptyCD = 1;
    bool ok = true;
    EXPECT_EQ(client.run([&](BurnJob& srv) { ok = srv.isMediumOK(); }), "done");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(client.hasLine("900 not empty -> eject"));
}

TEST(CdBurnProcessTest, DiscWithoutKeyAndBlankDiscRules) {
    CdRig rig(cdburntest::Settings{{"imageOnTheFly", "off"}});
    rig.sim("insert 0 CD-R");
    Client client;
    client.reserveWriter();
    ServerPro& s = *client.server;
    bool ok = false;
    s.options.rejectEmptyCD = 1;
    EXPECT_EQ(client.run([&](BurnJob& srv) { ok = srv.isMediumOK(); }), "done");
    EXPECT_FALSE(ok);
    // ok was false from the start, so it is this line that proves the blank disc was examined and
    // refused.
    EXPECT_TRUE(client.hasLine("902 medium is blank -> eject"));

    // A disc written without a key.
    rig.sim("close 0");
    rig.file("plain.txt", "nobody's\n");
    client.openSession(rig.sessionDir);
    // The check for blank discs is switched off again before this same disc is written.
    s.options.rejectEmptyCD = 0;
    s.options.closeCD = 0;
    EXPECT_EQ(client.run([](BurnJob& srv) {
        srv.run_mkisofs();
        srv.run_cdrecord();
    }),
              "done");
    rig.sim("close 0");
    resetMedium(WriterTable::entry(0));
    // The session was written with no writeProtection set, so the disc carries no key to be found.
    s.options.rejectWithoutUserID = 1;
    EXPECT_EQ(client.run([&](BurnJob& srv) { ok = srv.isMediumOK(); }), "done");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(client.hasLine("904 no user ID -> eject"));
}

TEST(CdBurnProcessTest, OperationsNeedAWriter) {
    CdRig rig;
    Client client;
    // The unary plus turns each lambda into a plain function pointer. Without it the four would
    // have different types and the loop's list could not be deduced.
    for (auto op : {+[](BurnJob& s) { s.noDisc(false); }, +[](BurnJob& s) { s.readTOC(); },
                    +[](BurnJob& s) { s.run_cdrecord2(); }, +[](BurnJob& s) { s.run_mkisofs(); }}) {
        // reserveWriter() was deliberately not called, and each operation has to notice that
        // before it touches the drive.
        EXPECT_EQ(client.run(op), "exception: Internal error: Has no writer");
    }
}

TEST(CdBurnProcessTest, RetriesAndRefusals) {
    struct Case {
        const char* name;
        const char* insert;
        const char* fault;
        const char* outcome;
        const char* retryLog;  // null: no retry
        // The option as it must stand after the run. Each case begins with 0, so a 1 means the job
        // decided to close the disc.
        int closeCDAfter;
        const char* timescale = "0";
    };
    const Case cases[] = {
        // A power calibration error: eject, load and write again.
        {"power calibration", "CD-R", "fault 0 pca --count 1", "done", "Server::run_cdrecord() retry 1", 0},
        // Too little room for a further session: written again as the last one.
        // (cdrecord is stopped during its countdown, so the countdown must last.)
        {"no room for another session", "CD-R --blocks 11400", nullptr, "done", "Server::run_cdrecord() retry 1", 1,
         "0.1"},
        {"data that does not fit", "CD-R", "fault 0 nofit", "exception: may not fit", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case gives an empty log, a new disc and no leftover fault.
        CdRig rig(cdburntest::Settings{{"imageOnTheFly", "off"}});
        rig.sim(std::string("insert 0 ") + c.insert);
        if (c.fault) rig.sim(c.fault);
        // Has to follow the rig, whose constructor sets the time scale to 0.
        setenv("BURNERD_SIM_TIMESCALE", c.timescale, 1);
        rig.file("a.txt", randomText(5000));
        Client client;
        client.reserveWriter();
        client.openSession(rig.sessionDir);
        client.server->options.closeCD = 0;
        client.server->options.overburn = 0;
        EXPECT_EQ(client.run([](BurnJob& srv) {
            srv.run_mkisofs();
            srv.run_cdrecord();
        }),
                  c.outcome);
        std::string log = rig.logText();
        if (c.retryLog) {
            EXPECT_NE(log.find(c.retryLog), std::string::npos);
        } else {
            // Searches without the number, so a retry of any count is found.
            EXPECT_EQ(log.find("Server::run_cdrecord() retry"), std::string::npos);
        }
        EXPECT_EQ(client.server->options.closeCD, c.closeCDAfter);
        // A refused write leaves no track worth listing, so the disc is read back after successful
        // cases.
        if (std::string(c.outcome) == "done") {
            std::string listing = isoFiles(readBack(rig));
            EXPECT_NE(listing.find("/a.txt"), std::string::npos) << listing;
        }
    }
}

TEST(CdBurnProcessTest, SilentFixationIsEstimated) {
    CdRig rig(cdburntest::Settings{{"imageOnTheFly", "off"}});
    rig.sim("insert 0 CD-R");
    // Fixation of 40 simulated seconds lasts 4 real ones at this scale.
    rig.sim("fault 0 slowfix --param 40");
    // Set after the rig is built, because its constructor puts the scale at 0 and fixation would
    // take no time to estimate.
    setenv("BURNERD_SIM_TIMESCALE", "0.1", 1);
    rig.file("a.txt", "fixate me\n");
    Client client;
    client.reserveWriter();
    client.openSession(rig.sessionDir);
    client.server->options.speed = 8;
    client.server->options.closeCD = 1;
    EXPECT_EQ(client.run([](BurnJob& srv) {
        srv.run_mkisofs();
        srv.run_cdrecord();
    }),
              "done");
    // An empty CD-R at speed 8: (11250 / 75 / 8) * 140 / 100 = 25 seconds,
    // so every silent second adds 4 percent.
    EXPECT_TRUE(client.hasLine("HINT fixating"));
    // In whole numbers: 11250 / 75 = 150, 150 / 8 = 18, 18 * 140 / 100 = 25, and 100 / 25 = 4 for
    // the first silent second.
    EXPECT_TRUE(client.hasLine("HINT percentDone 4"));
    // Fixation ends after about 4 of the 25 estimated seconds, so the final 100 comes from the end
    // of the work and not from the estimate.
    EXPECT_TRUE(client.hasLine("HINT percentDone 100"));
    EXPECT_NE(rig.logText().find("Fixating speed = 8, first session, estimated = 25"), std::string::npos);
}

TEST(CdBurnProcessTest, MsinfoAndTocFigures) {
    CdRig rig(cdburntest::Settings{{"imageOnTheFly", "off"}});
    rig.sim("insert 0 CD-R");
    rig.file("a.txt", "x\n");
    Client client;
    client.reserveWriter();
    client.openSession(rig.sessionDir);
    WriterSlot& slot = WriterTable::entry(0);
    // A blank disc has no session offset: both figures are 0.
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.readMsinfo(); }), "done");
    EXPECT_TRUE(client.hasLine("HINT msinfo 0 0"));
    EXPECT_EQ(slot.medium.nextWritable, 0);

    // The disc must stay open, otherwise it would have no next writable sector to report.
    client.server->options.closeCD = 0;
    EXPECT_EQ(client.run([](BurnJob& srv) {
        srv.run_mkisofs();
        srv.run_cdrecord();
    }),
              "done");
    // Without this, isBlank and nextWritable could be values kept from the write instead of ones
    // read from the disc.
    resetMedium(slot);
    EXPECT_EQ(client.run([](BurnJob& srv) {
        srv.readTOC();
        srv.readMsinfo();
    }),
              "done");
    EXPECT_EQ(slot.medium.isBlank, 0);
    EXPECT_EQ(slot.medium.lastSessionStart, 0);
    EXPECT_GT(slot.medium.nextWritable, 0);
    // The hint carries twice the sector number: a nextWritable of 1000 would be sent as 2000.
    EXPECT_TRUE(client.hasLine("HINT msinfo 0 " + std::to_string(slot.medium.nextWritable * 2)));

    // For a DVD the media information decides blankness, not the toc.
    slot.medium.mediumType.set("DVD+RW");
    // Contradicts the disc on purpose. It has been written, so a readTOC that judged blankness by
    // the toc would turn this into 0.
    slot.medium.isBlank = 1;
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.readTOC(); }), "done");
    EXPECT_EQ(slot.medium.isBlank, 1);
    EXPECT_EQ(slot.medium.lastSessionStart, 0);
}

TEST(CdBurnProcessTest, BlankingProgressIsEstimatedWhileCdrecordIsSilent) {
    CdRig rig;
    rig.sim("insert 0 CD-RW");
    // A fast blank of some 65 simulated seconds lasts about two real ones.
    setenv("BURNERD_SIM_TIMESCALE", "0.03", 1);
    Client client;
    client.reserveWriter();
    // Differs from the speed of 1 used in the estimate below, so the requested speed must not
    // enter that calculation.
    client.server->options.speed = 4;
    EXPECT_EQ(client.run([](BurnJob& srv) { srv.run_cdrecordBlank("fast"); }), "done");
    // Waits for the last line first. Once it has arrived, the estimates sent before it are in
    // lines() as well.
    ASSERT_TRUE(client.hasLine("HINT percentDone 100.000000"));
    // Before the end: estimates of (240 / 1 + 9) * 12 / 10 = 298 seconds
    // (the write speed is 1 until cdrecord reports one), in the same form.
    int estimates = 0;
    for (const std::string& l : client.lines()) {
        double p = -1;
        char tail[8] = "";
        // A result of 1 means the number was read and nothing came after it; any trailing text
        // would fill tail and give 2.
        if (l != "HINT percentDone 100.000000" && sscanf(l.c_str(), "HINT percentDone %lf%7s", &p, tail) == 1) {
            EXPECT_LT(p, 99.0) << l;
            // The point and six digits make 7 characters, as in "0.335570", which is one second
            // out of 298.
            EXPECT_EQ(l.size() - l.find('.'), 7u) << "six decimals: " << l;
            estimates++;
        }
    }
    // Without this the test would also pass if no estimate had been sent, as the checks in the
    // loop would never run.
    EXPECT_GT(estimates, 0);
}
