// The cdrecord line parser: hand-made lines for every pattern it knows, and
// whole runs of the virtual drives' cdrecord.
#include "burn/Cdrecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Exception.h"

namespace {

// Checks Cdrecord at two levels. One table of cases feeds literal lines straight into parseLine,
// so no tool runs, and then inspects the fields and predicates of the parser together with the
// MediumRecord it fills through a pointer. The fixture's tests instead install a temporary
// configuration and environment, and the longest of them lets a built simulation program produce
// the output and reads it to the end. Exceptions arrive as raw pointers; both feeding helpers wrap
// them and reduce them to their message text, with an empty string meaning that nothing was
// thrown.
std::string simTool(const char* name) { return std::string(BURNERD_BINARY_DIR) + "/simdrives/" + name; }

// Any failure of stat counts as absent, so a dangling link or an unsearchable parent directory
// gives false too, while a directory gives true.
bool present(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A configuration of its own for the parser's runs (a Process needs logDir),
// with the process-wide one restored afterwards.
class CdrecordRuns : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/burnerd-cdrecord-XXXXXX";
        // mkdtemp writes the chosen name into tmpl, so the template has to be a writable array and
        // not a string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved = theConfig;
        config = std::make_unique<Config>();
        config->addItem(new ConfigItem("logDir", dir.c_str()));
        config->addItem(new ConfigItem("simulation", true));
        config->addItem(new ConfigItem("cdrecordSimulationPath", simTool("cdrecord-dummy").c_str()));
        // This path does not exist, so choosing it despite the simulation flag would show up:
        // WriterIndexNamesTheDevice expects argument 0 to be the simulation path.
        config->addItem(new ConfigItem("cdrecordInternalPath", "/nowhere/cdrecord"));
        // Installed only once the items are in place. theConfig merely borrows the pointer; the
        // fixture keeps ownership.
        theConfig = config.get();
        // Commands run through system() inherit both variables. The simulation directory lies
        // below dir, so removing dir in TearDown takes it away as well.
        setenv("BURNERD_SIMDIR", (dir + "/sim").c_str(), 1);
        setenv("BURNERD_SIM_TIMESCALE", "0.001", 1);
    }

    void TearDown() override {
        // Put back before the fixture's configuration is destroyed, so that theConfig is not left
        // pointing at a freed object.
        theConfig = saved;
        config.reset();
        unsetenv("BURNERD_SIMDIR");
        unsetenv("BURNERD_SIM_TIMESCALE");
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }

    // The arguments are pasted in unquoted, so the shell splits them into words. A failing command
    // marks the test as failed, but ASSERT_EQ returns from this helper only and the calling test
    // goes on.
    void simdrive(const std::string& args) {
        std::string cmd = simTool("simdrive") + " " + args + " >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }

    // Runs it to the end; the parser's exception text, "" when none.
    static std::string runToEnd(Cdrecord& cd) {
        try {
            cd.start(nullptr, false);
            cd.closeStdin();
            // The lines themselves are dropped; callers look at the state that the run left in cd
            // and in its medium record.
            while (cd.readLine(60) != nullptr) {
            }
            cd.getResult();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            // The returned string is built while e still exists, so the text outlives the
            // exception object.
            return e->getMessage();
        }
        return "";
    }

    std::string dir;
    Config* saved = nullptr;
    std::unique_ptr<Config> config;
};

// The parser on lines alone: no tool is started.
struct Parsed {
    // Must stay declared before cd: members are initialised in declaration order and cd is given
    // this address. For the same reason a Parsed must not be copied, as the copy's cd would refer
    // to the medium of the original.
    MediumRecord medium;
    Cdrecord cd{"/bin/true", "0,0,0", &medium};
    std::string thrown;

    // Stops at the first line that throws, so the later lines of a case are not parsed and thrown
    // holds that one message.
    void feed(const std::vector<std::string>& lines) {
        for (const std::string& l : lines) {
            try {
                cd.parseLine(l.c_str());
            } catch (Exception* raw) {
                ExceptionPtr e(raw);
                thrown = e->getMessage();
                return;
            }
        }
    }
};

}  // namespace

TEST(CdrecordParser, EveryPatternOfTheTable) {
    // The first byte after "CDB:" is the opcode. This one is 0, test unit ready, so sense and
    // finish lines that follow it are filed in senseTable[0].
    const std::string tur = "CDB:  00 00 00 00 00 00";
    // One row: before prepares the parser or the medium, then the lines are fed, then thrown is
    // compared as the whole message, "" standing for no exception. A check, where given, runs even
    // when an exception was expected.
    struct Case {
        const char* what;
        std::function<void(Parsed&)> before;  // may be null
        std::vector<std::string> lines;
        const char* thrown;
        std::function<void(Parsed&)> check;
    };
    const Case cases[] = {
        {"blocks",
         nullptr,
         {"Blocks total: 359849 Blocks current: 300000 Blocks remaining: 250000"},
         "",
         [](Parsed& p) {
             // Three different figures, so that fields filled in the wrong order would show.
             // "Blocks current" is the one that lands in blocksFree.
             EXPECT_EQ(p.medium.blocksTotal, 359849);
             EXPECT_EQ(p.medium.blocksFree, 300000);
             EXPECT_EQ(p.medium.blocksRemaining, 250000);
             EXPECT_EQ(p.cd.lineKind, 1);
         }},
        {"first writable address",
         nullptr,
         {"cdrecord: Cannot read first writable address"},
         "can't read first writable address",
         nullptr},
        {"known complaints",
         nullptr,
         {"cdrecord: Cannot read session offset", "cdrecord: Cannot read TOC header", "Cannot read TOC/PMA"},
         "",
         [](Parsed& p) {
             // Unlike the unreadable first writable address above, which throws, these three
             // complaints are tolerated and leave no first error behind.
             EXPECT_EQ(p.cd.lineKind, 0);
             EXPECT_EQ(p.cd.firstErrorText(), nullptr);
         }},
        {"traced command",
         nullptr,
         {"CDB:  43 02 04 00 00 00 00 00 18 00"},
         "",
         [](Parsed& p) {
             // The opcode is read as hexadecimal: "43" gives 0x43, not 43.
             EXPECT_EQ(p.cd.lastOpcode, 0x43);
             EXPECT_EQ(p.cd.senseTable[0x43].senseKey, 0);
             // Tracing a command alone already gives its entry a text, empty rather than null,
             // before any sense has arrived.
             ASSERT_NE(p.cd.senseTable[0x43].text, nullptr);
             EXPECT_STREQ(p.cd.senseTable[0x43].text->c_str(), "");
         }},
        {"opcode above 255",
         nullptr,
         {tur, "CDB:  1BE 00 00", "Sense Key: 0x2 Not Ready",
          "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0"},
         "",
         [](Parsed& p) {
             // 0x1BE is 446 and has no place in the table, so lastOpcode becomes -1 and the sense
             // lines after it are dropped. The leading test unit ready makes sure they are not
             // credited to the previous command either: entry 0 keeps asc 0.
             EXPECT_EQ(p.cd.lastOpcode, -1);
             EXPECT_EQ(p.cd.firstErrorOpcode, -1);
             EXPECT_EQ(p.cd.senseTable[0].asc, 0);
             EXPECT_FALSE(p.cd.noMediumSeen);
             EXPECT_EQ(p.cd.firstErrorText(), nullptr);
         }},
        {"finished without sense",
         nullptr,
         {tur, "cmd finished after 0.001s timeout 40s", tur, "cmd finished"},
         "",
         [](Parsed& p) {
             // Each finish line counts for the command traced before it, with or without the
             // timing figures, so two commands give 2.
             EXPECT_EQ(p.cd.senseTable[0].okCount, 2);
             EXPECT_TRUE(p.cd.unitReady());
         }},
        {"finished after sense",
         nullptr,
         {tur, "Sense Key: 0x2 Not Ready", "Sense Code: 0x04 Qual 0x01 (becoming ready)",
          "cmd finished after 0.001s timeout 40s"},
         "",
         [](Parsed& p) {
             // Sense data came before the finish line, so this completion is not counted as a
             // success. Code 0x04 with qualifier 0x01 means becoming ready, which is kept apart
             // from a missing medium (0x3A).
             EXPECT_EQ(p.cd.senseTable[0].okCount, 0);
             EXPECT_FALSE(p.cd.unitReady());
             EXPECT_TRUE(p.cd.becomingReady());
             EXPECT_FALSE(p.cd.noMedium());
         }},
        {"sector size",
         nullptr,
         {"Current Secsize: 2352"},
         "",
         [](Parsed& p) { EXPECT_EQ(p.medium.sectorSize, 2352); }},
        {"fixating", nullptr, {"Fixating..."}, "", [](Parsed& p) { EXPECT_EQ(p.cd.lineKind, 0); }},
        {"erasable", nullptr, {"  Is erasable"}, "", [](Parsed& p) { EXPECT_TRUE(p.medium.erasable); }},
        {"not erasable",
         [](Parsed& p) { p.medium.erasable = true; },
         {"  Is not erasable"},
         "",
         [](Parsed& p) { EXPECT_FALSE(p.medium.erasable); }},
        {"last chance, may not fit",
         nullptr,
         {"WARNING: Data may not fit on current disk.", "Last chance to quit, starting real write in 9 seconds."},
         "may not fit",
         nullptr},
        {"last chance, too little room for multi session",
         [](Parsed& p) {
             // One block below the limit. Together with the next case, where 11250 passes, this
             // pins the comparison: only fewer than 11250 remaining blocks force the restart.
             p.medium.singleSession = false;
             p.medium.blocksRemaining = 11249;
         },
         {"Last chance to quit, starting real write in 9 seconds."},
         "restartWithoutMulti",
         nullptr},
        {"last chance, room enough",
         [](Parsed& p) {
             p.medium.singleSession = false;
             p.medium.blocksRemaining = 11250;
         },
         {"Last chance to quit, starting real write in 9 seconds."},
         "",
         nullptr},
        {"last chance, single session",
         [](Parsed& p) {
             // Even 10 remaining blocks raise nothing here, because the room check applies to
             // multi session writing only.
             p.medium.singleSession = true;
             p.medium.blocksRemaining = 10;
         },
         {"Last chance to quit, starting real write in 9 seconds."},
         "",
         nullptr},
        {"manufacturer",
         nullptr,
         {"Manuf. index: 11"},
         "",
         [](Parsed& p) { EXPECT_EQ(p.medium.manufacturerIndex, 11); }},
        {"may not fit",
         nullptr,
         {"WARNING: Data may not fit on current disk."},
         "",
         [](Parsed& p) {
             // The warning by itself only sets the flag and supplies the error text; the exception
             // comes with the "Last chance" line, as the case further up shows.
             EXPECT_TRUE(p.cd.mayNotFit);
             EXPECT_STREQ(p.cd.firstErrorText(), "may not fit");
         }},
        {"may not fit with overburning",
         [](Parsed& p) {
             // With overburning allowed the warning leaves no flag, so the "Last chance" line
             // passes. Single session is set so that the check for remaining blocks cannot throw
             // instead.
             p.cd.overburnAllowed = true;
             p.medium.singleSession = true;
         },
         {"WARNING: Data may not fit on current disk.", "Last chance to quit, starting real write in 9 seconds."},
         "",
         [](Parsed& p) { EXPECT_FALSE(p.cd.mayNotFit); }},
        {"mode sense",
         nullptr,
         {"Mode Sense Data 00 1e 03 00", "Mode Sense Data 00 1e 02 00"},
         "",
         [](Parsed& p) {
             // The third byte decides: 03 gives state 1. The second line, with 02 there, leaves
             // that state alone, just as it leaves the 0 in the next case.
             EXPECT_EQ(p.cd.trayState, 1);
             EXPECT_FALSE(p.cd.trayClosed());
         }},
        {"mode sense closed",
         nullptr,
         {"Mode Sense Data 00 1e 00", "Mode Sense Data 00 1e 02"},
         "",
         [](Parsed& p) {
             // Here the first line has 00 in the third byte. The tray is known to be closed from
             // mode sense alone, without any sense data.
             EXPECT_EQ(p.cd.trayState, 0);
             EXPECT_TRUE(p.cd.trayClosed());
         }},
        {"no such device",
         nullptr,
         {"cdrecord: No such device or address. Cannot open SCSI driver."},
         "",
         [](Parsed& p) { EXPECT_TRUE(p.cd.noSuchDevice()); }},
        {"reload disk", nullptr, {"Re-load disk and hit <CR>"}, "Hardware error. Try again!", nullptr},
        {"sense of test unit ready",
         nullptr,
         {tur, "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0", "CDB:  43 02 04 00",
          "Sense Key: 0x5 Illegal Request", "Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0"},
         "",
         [](Parsed& p) {
             // The first error stays with test unit ready while the last one moves on to 0x43.
             // Each opcode keeps its own key, code and text, so the later failure does not
             // overwrite the tray state learnt from the earlier one.
             EXPECT_EQ(p.cd.firstErrorOpcode, 0);
             EXPECT_EQ(p.cd.lastErrorOpcode, 0x43);
             EXPECT_EQ(p.cd.senseTable[0].senseKey, 2);
             EXPECT_EQ(p.cd.senseTable[0].asc, 0x3A);
             EXPECT_EQ(p.cd.senseTable[0].ascq, 2);
             EXPECT_EQ(p.cd.senseTable[0x43].senseKey, 5);
             EXPECT_STREQ(p.cd.senseTable[0x43].text->c_str(), "invalid field in cdb");
             EXPECT_STREQ(p.cd.firstErrorText(), "medium not present - tray open");
             EXPECT_TRUE(p.cd.noMedium());
             EXPECT_TRUE(p.cd.trayOpen());
             EXPECT_FALSE(p.cd.trayClosed());
         }},
        {"sense text is cut to 44 characters",
         nullptr,
         {tur, "Sense Key: 0x3", "Sense Code: 0x11 Qual 0x05 (" + std::string(60, 'e') + ") Fru 0x0"},
         "",
         [](Parsed& p) { EXPECT_EQ(std::string(p.cd.firstErrorText()), std::string(44, 'e')); }},
        {"sense without text",
         nullptr,
         {tur, "Sense Key: 0x3", "Sense Code: 0x11 Qual 0x05"},
         "",
         [](Parsed& p) { EXPECT_STREQ(p.cd.firstErrorText(), ""); }},
        {"tray closed from sense",
         nullptr,
         {tur, "Sense Key: 0x2", "Sense Code: 0x3A Qual 0x01 (tray closed)"},
         "",
         [](Parsed& p) {
             // The qualifier tells the tray: 0x01 is closed, 0x02 in the case above is open. Code
             // 0x3A sets noMediumSeen.
             EXPECT_TRUE(p.cd.trayClosed());
             EXPECT_FALSE(p.cd.trayOpen());
             EXPECT_TRUE(p.cd.noMediumSeen);
         }},
        {"sense key",
         nullptr,
         {"Sense Key: 0x5 Illegal Request, Segment 0"},
         "",
         [](Parsed& p) { EXPECT_EQ(p.cd.senseKey, 5); }},
        {"start of writing, empty CD-R at 8",
         [](Parsed& p) { p.medium.blocksTotal = p.medium.blocksFree = 359849; },
         {"Starting to write CD/DVD at speed 8.0 in real TAO mode for single session."},
         "",
         [](Parsed& p) {
             EXPECT_EQ(p.medium.writeSpeed, 8);
             EXPECT_TRUE(p.medium.singleSession);
             // Integer arithmetic throughout: 150 / 8 is 18, and 18 * 140 / 100 is 25.
             EXPECT_EQ(p.cd.fixateSeconds, 25);
         }},
        {"start of writing, empty CD-RW at 8",
         [](Parsed& p) {
             // An erasable medium uses the factor 220 instead of 140: 18 * 220 / 100 gives 39.
             // Equal total and free counts mark the disc as empty.
             p.medium.blocksTotal = p.medium.blocksFree = 359849;
             p.medium.erasable = true;
         },
         {"Starting to write CD/DVD at speed 8.0 in real TAO mode for single session."},
         "",
         [](Parsed& p) { EXPECT_EQ(p.cd.fixateSeconds, 39); }},
        {"start of writing, later session",
         [](Parsed& p) {
             // Fewer free blocks than the total mean that the disc already holds something, which
             // lowers the base from 150 to 90. singleSession starts out true to prove that the
             // line clears it.
             p.medium.blocksTotal = 359849;
             p.medium.blocksFree = 200000;
             p.medium.singleSession = true;
         },
         {"Starting to write CD/DVD at speed 8.0 in real TAO mode for multi session."},
         "",
         [](Parsed& p) {
             EXPECT_FALSE(p.medium.singleSession);
             // 90 / 8 is 11, and 11 * 140 / 100 is 15.
             EXPECT_EQ(p.cd.fixateSeconds, (90 / 8) * 140 / 100);
         }},
        {"start of writing at speed 0",
         nullptr,
         {"Starting to write CD/DVD at speed 0.0 in real SAO mode"},
         "",
         [](Parsed& p) {
             // Speed 0 is stored as 1, which also keeps the division by the speed defined; the
             // time is then 210 seconds.
             EXPECT_EQ(p.medium.writeSpeed, 1);
             EXPECT_EQ(p.cd.fixateSeconds, 150 * 140 / 100);
         }},
        {"track sizes",
         nullptr,
         {"Track 01: data   350 MB        ", "Track 02: audio  40 MB"},
         "",
         [](Parsed& p) {
             // Sizes add up over the tracks, 350 + 40. mbWritten gives the pair of written and
             // total, and without a progress line nothing is written yet.
             EXPECT_EQ(p.cd.totalMB, 390);
             EXPECT_EQ(p.cd.mbWritten(), std::make_pair(0, 390));
         }},
        {"track progress",
         nullptr,
         {"Track 01: data   350 MB", "Track 02: data   40 MB",
          "Track 01:   12 of  350 MB written (fifo  98%) [buf  99%]   8.1x.",
          "Track 01:  350 of  350 MB written (fifo 100%) [buf  99%]   8.0x.", "Track 01:  350 of  350 MB written.",
          "Track 02:    5 of   40 MB written."},
         "",
         [](Parsed& p) {
             EXPECT_EQ(p.cd.lineKind, 2);
             EXPECT_EQ(p.cd.fifo, 100);
             // 355 is the 350 of the completed first track plus 5 of the second. The first track's
             // last figure appears twice but is counted once.
             EXPECT_EQ(p.cd.mbWritten(), std::make_pair(355, 390));
         }},
        {"fifo of a progress line",
         nullptr,
         {"Track 01:   12 of  350 MB written (fifo  98%) [buf  99%]   8.1x."},
         "",
         [](Parsed& p) {
             EXPECT_EQ(p.cd.fifo, 98);
             EXPECT_EQ(p.cd.currentMB, 12);
         }},
        {"fifo is full again on the next line",
         nullptr,
         {"Track 01:   12 of  350 MB written (fifo  98%) [buf  99%]   8.1x.", "Performing OPC..."},
         "",
         [](Parsed& p) {
             // The 98 holds for its own line only: a line without a fifo figure puts the value
             // back to 100.
             EXPECT_EQ(p.cd.fifo, 100);
             EXPECT_EQ(p.cd.lineKind, 0);
         }},
        {"high speed medium",
         nullptr,
         {"cdrecord: Trying to use high speed medium on low speed writer."},
         "Trying to use high speed medium on low speed writer.",
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh parser for each row, since error state, sizes and opcodes accumulate over lines.
        Parsed p;
        if (k.before) k.before(p);
        p.feed(k.lines);
        EXPECT_EQ(p.thrown, k.thrown);
        if (k.check) k.check(p);
    }
}

TEST(CdrecordParser, QueriesWithoutAMediumRecordChangeNothing) {
    Cdrecord cd("/bin/true", "0,0,0", nullptr);
    // Each of these lines would read or fill the medium record, so with a null record they must be
    // passed over. The "Last chance" line must not throw either, as nothing here would catch it.
    for (const char* line :
         {"Blocks total: 1 Blocks current: 1 Blocks remaining: 1", "Current Secsize: 2352", "  Is erasable",
          "Manuf. index: 11", "Starting to write CD/DVD at speed 8.0 in real TAO mode",
          "Last chance to quit, starting real write in 9 seconds."})
        cd.parseLine(line);
    EXPECT_EQ(cd.lineKind, 0);
    // Still the initial value; with a record, the "Starting to write" line at speed 8 would have
    // made it 25.
    EXPECT_EQ(cd.fixateSeconds, 150);
    EXPECT_EQ(cd.firstErrorText(), nullptr);
    EXPECT_STREQ(cd.getArg(1), "dev=0,0,0");
}

TEST_F(CdrecordRuns, WriterIndexNamesTheDevice) {
    // The constructor that takes an index looks the writer up in theConfig, which is the fixture's
    // own configuration here, so the table can be filled freely.
    config->writers[0].device.set("0,1,0");
    config->writerCount = 1;
    Cdrecord cd(0, nullptr);
    EXPECT_STREQ(cd.getArg(0), simTool("cdrecord-dummy").c_str());
    EXPECT_STREQ(cd.getArg(1), "dev=0,1,0");
    EXPECT_EQ(cd.getArgCount(), 2);
    try {
        // With one writer configured, 1 is the first index past the end. The constructor has to
        // throw; only the fact is checked, not the text.
        Cdrecord bad(1, nullptr);
        ADD_FAILURE() << "a writer beyond the table was accepted";
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
    }
}

TEST_F(CdrecordRuns, RecordedRunsOfTheVirtualDrives) {
    // Skipped rather than failed when the simulation program has not been built.
    if (!present(simTool("cdrecord-dummy"))) GTEST_SKIP() << "the virtual drives are not built";
    simdrive("create --kind cd");

    // An empty drive: test unit ready reports no medium, tray closed.
    {
        // The three runs share the drive's state on disk and depend on their order (create,
        // insert, write), but each has its own record and parser, so nothing parsed earlier
        // carries over.
        MediumRecord m;
        Cdrecord cd(simTool("cdrecord-dummy").c_str(), "0,0,0", &m);
        cd.addArg("-V");
        cd.addArg("-atip");
        // An empty drive is no exception: the run ends normally and the finding is available only
        // through the queries below.
        EXPECT_EQ(runToEnd(cd), "");
        EXPECT_TRUE(cd.noMedium());
        EXPECT_TRUE(cd.trayClosed());
        EXPECT_FALSE(cd.unitReady());
        EXPECT_STREQ(cd.firstErrorText(), "medium not present - tray closed");
    }

    // A blank CD-RW: the drive is ready and the ATIP figures arrive.
    simdrive("insert 0 CD-RW");
    {
        MediumRecord m;
        Cdrecord cd(simTool("cdrecord-dummy").c_str(), "0,0,0", &m);
        cd.addArg("-V");
        cd.addArg("-atip");
        EXPECT_EQ(runToEnd(cd), "");
        EXPECT_TRUE(cd.unitReady());
        EXPECT_FALSE(cd.noMedium());
        EXPECT_TRUE(m.erasable);
        EXPECT_EQ(m.manufacturerIndex, 11);
        EXPECT_EQ(cd.firstErrorText(), nullptr);
    }

    // A write: track size, progress, blocks and the start of writing.
    std::string image = dir + "/image.iso";
    {
        // The inner scope closes the stream, so the whole image is on disk before the tool opens
        // it. Its 3 MB are the total expected below.
        std::ofstream f(image, std::ios::binary);
        f << std::string(3 * 1024 * 1024, 'i');
    }
    {
        MediumRecord m;
        Cdrecord cd(simTool("cdrecord-dummy").c_str(), "0,0,0", &m);
        for (const char* a : {"-v", "-V", "gracetime=2", "speed=8", "-data"}) cd.addArg(a);
        cd.addArg(image.c_str());
        EXPECT_EQ(runToEnd(cd), "");
        EXPECT_EQ(cd.totalMB, 3);
        EXPECT_EQ(cd.mbWritten(), std::make_pair(3, 3));
        EXPECT_EQ(m.writeSpeed, 8);
        EXPECT_TRUE(m.singleSession);
        EXPECT_TRUE(m.erasable);
        EXPECT_EQ(m.blocksTotal, m.blocksFree);
        EXPECT_GT(m.blocksTotal, m.blocksRemaining);
        // The same rule as in the table: an empty erasable disc at speed 8 gives 18 * 220 / 100,
        // that is 39.
        EXPECT_EQ(cd.fixateSeconds, (150 / 8) * 220 / 100);
        EXPECT_EQ(m.sectorSize, 2048);
    }
}
