// cdrecord-dummy's output read by the daemon's Cdrecord line parser, cut into
// lines the way the daemon's line reader cuts them (line feed, carriage return, backspace).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "burn/Cdrecord.h"
#include "foundation/Exception.h"

namespace {

// Directory of the built simulator tools; the trailing slash lets a tool's name be appended
// directly.
const std::string kSim = std::string(BURNERD_BINARY_DIR) + "/simdrives/";

// Gives each test a private simulator state holding one CD drive, which the tests address as drive
// 0 or as 0,0,0.
class ParserCompat : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/simcompat-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Set in this process and inherited by each command that `sh` starts; this is how the
        // separate tools come to share one state.
        setenv("BURNERD_SIMDIR", (dir_ + "/state").c_str(), 1);
        setenv("BURNERD_SIM_TIMESCALE", "0", 1);
        sh(kSim + "simdrive create --kind cd >/dev/null");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs a shell command and returns its output and error text together. The braces make the
    // redirection cover a whole list of commands joined by semicolons. The exit status is dropped,
    // so a failed setup command shows up only in the checks that follow it.
    static std::string sh(const std::string& cmd) {
        std::string out;
        FILE* p = popen(("{ " + cmd + "; } 2>&1").c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }

    // Feeds cdrecord-dummy's output to the parser; returns the message of an
    // exception the parser threw ("" when none).
    std::string feed(Cdrecord& c, const std::string& args) {
        // The tool has finished before its first line is parsed.
        std::string out = sh(kSim + "cdrecord-dummy " + args);
        std::string line;
        // The added line feed hands over a last line that has no ending of its own. Empty lines
        // are skipped, so a carriage return followed by a line feed ends just one line.
        for (char ch : out + "\n") {
            if (ch == '\n' || ch == '\r' || ch == '\b') {
                if (!line.empty()) {
                    try {
                        c.parseLine(line.c_str());
                    } catch (Exception* e) {
                        // The parser throws pointers, so the object must be deleted here, after
                        // its message has been copied. The first exception ends the feeding; the
                        // remaining output is not parsed.
                        std::string m = e->getMessage();
                        delete e;
                        return m;
                    }
                }
                line.clear();
            } else {
                line += ch;
            }
        }
        return "";
    }

    // Writes random data of the given size: 3000 KB is 1500 blocks of 2048 bytes. A second call in
    // the same test overwrites the file.
    std::string image(int kb) {
        std::string path = dir_ + "/data.bin";
        sh("head -c " + std::to_string(kb * 1024) + " /dev/urandom > " + path);
        return path;
    }

    std::string dir_;
};

}  // namespace

TEST_F(ParserCompat, TestUnitReadyStatesAsNoDiscSeesThem) {
    struct Row {
        const char* setup;  // simdrive commands before the inquiry
        bool ready, noMedium, trayOpen, trayClosed, becoming, noSuchDevice;
    } rows[] = {
        {"insert 0 CD-R", true, false, false, false, false, false},
        {"open 0", false, true, true, false, false, false},
        {"close 0", false, true, false, true, false, false},
        {"insert 0 CD-R; S fault 0 becomingready", false, false, false, false, true, false},
        {"insert 0 CD-R; S fault 0 vanish", false, false, false, false, false, true},
    };
    for (const auto& r : rows) {
        // The rows share one drive, so the disc and faults of the row before are cleared away
        // first.
        sh(kSim + "simdrive remove 0 --discard; " + kSim + "simdrive clear 0");
        std::string setup = r.setup;
        // In a setup text, "S " stands for a call of simdrive, and the first command gets its call
        // from the line below. "insert 0 CD-R; S fault 0 vanish" thus becomes two full commands.
        // The search restarts from the beginning each time, so the replacement must not contain "S
        // " itself, or the loop would never end.
        for (size_t p; (p = setup.find("S ")) != std::string::npos;) setup.replace(p, 2, kSim + "simdrive ");
        sh(kSim + "simdrive " + setup);
        // A new parser for each row, so no flag is left over from the previous one.
        Cdrecord c((kSim + "cdrecord-dummy").c_str(), "0,0,0", nullptr);
        EXPECT_EQ(feed(c, "dev=0,0,0 -inq -V"), "") << r.setup;
        EXPECT_EQ(c.unitReady(), r.ready) << r.setup;
        EXPECT_EQ(c.noMedium(), r.noMedium) << r.setup;
        EXPECT_EQ(c.trayOpen(), r.trayOpen) << r.setup;
        EXPECT_EQ(c.trayClosed(), r.trayClosed) << r.setup;
        EXPECT_EQ(c.becomingReady(), r.becoming) << r.setup;
        EXPECT_EQ(c.noSuchDevice(), r.noSuchDevice) << r.setup;
    }
}

TEST_F(ParserCompat, WritingFillsTheMediumRecord) {
    sh(kSim + "simdrive insert 0 CD-R");
    std::string data = image(3000);
    MediumRecord m;
    Cdrecord c((kSim + "cdrecord-dummy").c_str(), "0,0,0", &m);
    EXPECT_EQ(feed(c, "dev=0,0,0 gracetime=2 -multi speed=8 -v -data " + data), "");
    EXPECT_EQ(m.blocksTotal, 359849);
    // Free blocks stay at the figure from before the write; the remaining blocks are what is left
    // after the 1500 blocks of data.
    EXPECT_EQ(m.blocksFree, 359849);
    EXPECT_EQ(m.blocksRemaining, 359849 - 1500);
    EXPECT_EQ(m.sectorSize, 2048);
    EXPECT_FALSE(m.singleSession);
    EXPECT_EQ(m.writeSpeed, 8);
    EXPECT_FALSE(m.erasable);
    auto [w, t] = c.mbWritten();
    // 3000 KB is about 2.9 MB, reported in whole megabytes as 2.
    EXPECT_EQ(t, 2);
    EXPECT_EQ(w, t);
    // Whole-number division at each step: 11250 / 75 = 150, 150 / 8 = 18, and 18 * 140 / 100 = 25
    // seconds.
    EXPECT_EQ(c.fixateSeconds, (11250 / 75 / 8) * 140 / 100);
    EXPECT_EQ(c.firstErrorText(), nullptr);

    // The TOC of that disc: one track, and the BURNFREE driver flag.
    Cdrecord toc((kSim + "cdrecord-dummy").c_str(), "0,0,0", &m);
    m.burnFree = false;
    // This output is searched as plain text and not fed to a parser, so the column spacing has to
    // match exactly.
    std::string out = sh(kSim + "cdrecord-dummy dev=0,0,0 -toc");
    EXPECT_NE(out.find("track:   1 lba:         0"), std::string::npos) << out;
    EXPECT_NE(out.find("Driver flags   : MMC-3 SWABAUDIO BURNFREE"), std::string::npos);
}

TEST_F(ParserCompat, FailuresGiveTheTextsTheDaemonReports) {
    std::string data = image(3000);
    // An exception and an error text are separate results. The nofit row gives both, most rows
    // give only the text, and the small disc written with -multi gives only the exception, which
    // asks for another run without that option.
    struct Row {
        const char* setup;
        const char* args;
        const char* thrown;     // exception of the parser, or ""
        const char* errorText;  // firstErrorText afterwards, or nullptr
    } rows[] = {
        {"insert 0 CD-R; S fault 0 pca", "-data", "", "power calibration area error"},
        {"insert 0 CD-R; S fault 0 writeerror", "-data", "", "write error"},
        {"insert 0 CD-R; S fault 0 nofit", "-data", "may not fit", "may not fit"},
        {"insert 0 CD-R --blocks 10000", "-multi -data", "restartWithoutMulti", nullptr},
        {"insert 0 CD-R", "blank=fast", "", "cannot write medium - incompatible format"},
        {"open 0", "-data", "", "medium not present - tray open"},
    };
    for (const auto& r : rows) {
        sh(kSim + "simdrive remove 0 --discard; " + kSim + "simdrive clear 0");
        std::string setup = r.setup;
        for (size_t p; (p = setup.find("S ")) != std::string::npos;) setup.replace(p, 2, kSim + "simdrive ");
        sh(kSim + "simdrive " + setup);
        MediumRecord m;
        Cdrecord c((kSim + "cdrecord-dummy").c_str(), "0,0,0", &m);
        std::string args = std::string("dev=0,0,0 gracetime=2 speed=8 -v ") + r.args;
        // Only rows that write data get the file name; the blanking row must run without one.
        if (std::string(r.args).find("-data") != std::string::npos) args += " " + data;
        EXPECT_EQ(feed(c, args), r.thrown) << r.setup;
        if (r.errorText) {
            ASSERT_NE(c.firstErrorText(), nullptr) << r.setup;
            // Compares the characters; EXPECT_EQ would compare the two addresses.
            EXPECT_STREQ(c.firstErrorText(), r.errorText) << r.setup;
        } else {
            EXPECT_EQ(c.firstErrorText(), nullptr) << r.setup;
        }
    }
}

TEST_F(ParserCompat, AtipOfARewritableDisc) {
    sh(kSim + "simdrive insert 0 CD-RW");
    MediumRecord m;
    Cdrecord c((kSim + "cdrecord-dummy").c_str(), "0,0,0", &m);
    // Nothing is written here: the ATIP output alone must mark the disc as erasable, which stays
    // false for the CD-R in the writing test.
    EXPECT_EQ(feed(c, "dev=0,0,0 -atip"), "");
    EXPECT_TRUE(m.erasable);
    EXPECT_EQ(m.manufacturerIndex, 11);
}
