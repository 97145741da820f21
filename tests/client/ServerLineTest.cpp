/*
 * Follows a server line through its two stages of interpretation. Parsing splits it into kind,
 * writer, code and text, and interpretation then turns hints and status codes into typed job
 * events with their numbers pulled out. Hints from the greeting take another route and fill a set
 * of capabilities one line at a time. In each stage input that is merely unknown is told apart
 * from input that is malformed, which throws ProtocolError.
 */
#include "protocol/Capabilities.h"
#include "protocol/Errors.h"
#include "protocol/JobEvent.h"
#include "protocol/ServerLine.h"

#include <gtest/gtest.h>

using namespace discloom;
using K = ServerLine::Kind;

// Writer 0 means the line had no W prefix, and code 0 that its first word was not a status number.
// For a status line the word is the number as text, so "W12 401 cdrecord failed" gives writer 12,
// code 401 and word "401". A trailing carriage return is dropped.
TEST(ServerLine, SplitsKindWriterAndText) {
    struct Case {
        const char* line;
        K kind;
        int writer, code;
        const char* word;
        const char* text;
    } cases[] = {
        {"OK ", K::Ok, 0, 0, "OK", ""},
        {"OK", K::Ok, 0, 0, "OK", ""},
        {"OK connected", K::Ok, 0, 0, "OK", "connected"},
        {"ERR Unknown user.", K::Err, 0, 0, "ERR", "Unknown user."},
        {"INFO Burnerd Pro 2.7.3", K::Info, 0, 0, "INFO", "Burnerd Pro 2.7.3"},
        {"HINT percentDone 45.600000", K::Hint, 0, 0, "HINT", "percentDone 45.600000"},
        {"CDRECORD Track 01:  12 of 300 MB", K::ToolOutput, 0, 0, "CDRECORD", "Track 01:  12 of 300 MB"},
        {"Didazedez 12 MB, 3", K::ToolOutput, 0, 0, "Didazedez", "12 MB, 3"},
        {"199 1 SIM writer free", K::Status, 0, 199, "199", "1 SIM writer free"},
        {"W2 HINT fixating", K::Hint, 2, 0, "HINT", "fixating"},
        {"W12 401 cdrecord failed", K::Status, 12, 401, "401", "cdrecord failed"},
        {"OK file stored\r", K::Ok, 0, 0, "OK", "file stored"},
    };
    for (const auto& c : cases) {
        ServerLine l = parseServerLine(c.line);
        EXPECT_EQ(l.kind, c.kind) << c.line;
        EXPECT_EQ(l.writer, c.writer) << c.line;
        EXPECT_EQ(l.code, c.code) << c.line;
        EXPECT_EQ(l.word, c.word) << c.line;
        EXPECT_EQ(l.text, c.text) << c.line;
    }
}

TEST(ServerLine, ProtocolFiveCarriesTheWriterAfterTheCode) {
    ServerLine l = parseServerLine("401 W0 write error", 5);
    // Protocol 5 counts writers from 0 and the parsed field from 1, so W0 becomes 1 and 0 stays
    // free to mean no writer.
    EXPECT_EQ(l.writer, 1);
    EXPECT_EQ(l.text, "write error");
    // Under protocol 6 the same text stays as it is.
    EXPECT_EQ(parseServerLine("401 W0 write error").text, "W0 write error");
}

TEST(ServerLine, MalformedLinesGiveClearErrors) {
    // Near misses of valid lines: a prefix with nothing after it, writer 0 where prefixes start at
    // 1, a lower-case keyword, and a code of two digits where three are needed.
    const char* bad[] = {"", "\r", "hello world", "W2", "W0 HINT x", "ok lower case", "12 short code", "W HINT x"};
    for (const char* b : bad) {
        try {
            parseServerLine(b);
            // Reached when no exception came. It records a failure without stopping, so the
            // remaining inputs are still tried.
            ADD_FAILURE() << "accepted: " << b;
        } catch (const ProtocolError& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
    // Control bytes are escaped in the message.
    try {
        parseServerLine("bad\x01line");
        FAIL();
    } catch (const ProtocolError& e) {
        EXPECT_NE(std::string(e.what()).find("\\x01"), std::string::npos);
    }
}

TEST(Capabilities, ReadsTheGreetingHints) {
    Capabilities c;
    const char* lines[] = {"anonymousUse",
                           "audioCDSupport",
                           "defaultSpeed 16 8 4",
                           "md5=1",
                           "maxCopies 3",
                           "maxSpeed 48",
                           "maxMBTransferPerProject 800",
                           "mp3",
                           "verify=2",
                           "importImageSupport",
                           "media CD-R,CD-RW,DVD+R,DVD+R DL,",
                           "writeProtection",
                           "DnD, writerSelection",
                           "someFutureThing"};
    // The hints add up in one object, so later lines must leave the fields set by earlier ones
    // alone.
    for (const char* l : lines) c.apply(l);
    EXPECT_TRUE(c.anonymousUse);
    EXPECT_TRUE(c.audioCD);
    // No line announced it, so it must still have its default.
    EXPECT_FALSE(c.ogg);
    // The three numbers of defaultSpeed are for data, audio and CD-RW, in that order.
    EXPECT_EQ(c.defaultSpeed, 16);
    EXPECT_EQ(c.defaultSpeedAudio, 8);
    EXPECT_EQ(c.defaultSpeedCDRW, 4);
    EXPECT_EQ(c.md5, 1);
    EXPECT_EQ(c.maxCopies, 3);
    EXPECT_EQ(c.maxSpeed, 48);
    EXPECT_EQ(c.maxMBPerProject, 800);
    EXPECT_EQ(c.verify, 2);
    EXPECT_TRUE(c.importImage);
    EXPECT_TRUE(c.writeProtection);
    // Announced as the second item of "DnD, writerSelection", so one line can carry several hints
    // separated by commas.
    EXPECT_TRUE(c.writerSelection);
    // The list ends in a comma, which must not add an empty fifth medium.
    ASSERT_EQ(c.media.size(), 4u);
    EXPECT_EQ(c.media[3], "DVD+R DL");
    // An underscore in the asked name matches the space in "DVD+R DL".
    EXPECT_TRUE(c.supportsMedium("DVD+R_DL"));
    EXPECT_TRUE(c.supportsMedium("CD-RW"));
    EXPECT_FALSE(c.supportsMedium("DVD-RAM"));
    // An unknown hint is reported by the return value and not by an exception, so a server with
    // newer hints can still be used.
    EXPECT_FALSE(c.apply("someFutureThing"));
}

TEST(Capabilities, MalformedNumbersAreProtocolErrors) {
    // Covers a missing number, a word in its place, two numbers where defaultSpeed takes three,
    // and trailing characters after a valid number.
    const char* bad[] = {"maxCopies", "maxCopies x", "defaultSpeed 1 2", "maxSpeed 4x", "verify=", "md5=a"};
    for (const char* b : bad) {
        Capabilities c;
        EXPECT_THROW(c.apply(b), ProtocolError) << b;
    }
}

namespace {
JobEvent ev(const char* line) { return interpretLine(parseServerLine(line)); }
}  // namespace

TEST(JobEvent, InterpretsProgressAndSteps) {
    using T = JobEvent::Type;
    EXPECT_EQ(ev("HINT making image").type, T::Step);
    EXPECT_EQ(ev("HINT CD was closed").type, T::Step);
    // A step must match its whole phrase; with one letter more it falls back to a plain hint.
    EXPECT_EQ(ev("HINT making images").type, T::Hint);

    JobEvent p = ev("W3 HINT percentDone 45.600000");
    EXPECT_EQ(p.type, T::Percent);
    EXPECT_DOUBLE_EQ(p.percent, 45.6);
    EXPECT_EQ(p.writer, 3);
    EXPECT_DOUBLE_EQ(ev("HINT percentDone 100").percent, 100);

    JobEvent r = ev("HINT rank 2");
    EXPECT_EQ(r.type, T::Rank);
    EXPECT_EQ(r.a, 2);

    // a and b hold the amount done and the total; the track number 01 goes into neither.
    JobEvent t = ev("HINT Track 01: 120 of 650");
    EXPECT_EQ(t.type, T::Track);
    EXPECT_EQ(t.a, 120);
    EXPECT_EQ(t.b, 650);

    JobEvent c = ev("HINT capacity 800 800 0");
    EXPECT_EQ(c.type, T::Capacity);
    EXPECT_EQ(c.a, 800);
    EXPECT_EQ(c.c, 0);

    JobEvent m = ev("HINT msinfo 0 1600");
    EXPECT_EQ(m.type, T::Msinfo);
    EXPECT_EQ(m.b, 1600);

    JobEvent f = ev("HINT files 12");
    EXPECT_EQ(f.type, T::Counts);
    // The counted thing is kept by name, so one event type can serve several kinds of count.
    EXPECT_EQ(f.name, "files");
    EXPECT_EQ(f.a, 12);
}

TEST(JobEvent, InterpretsStatusLines) {
    using T = JobEvent::Type;
    EXPECT_EQ(ev("101 cdrecord success (copy 1)").type, T::CopyDone);
    EXPECT_EQ(ev("300 cancelled").type, T::Cancelled);
    EXPECT_EQ(ev("401 Hardware error. Try again!").type, T::CopyFailed);
    JobEvent s = ev("701 sector 17");
    EXPECT_EQ(s.type, T::Sector);
    EXPECT_EQ(s.a, 17);
    // The size comes first and then the name of the placeholder that stands for the file's data in
    // an image stream.
    JobEvent fm = ev("702 5000000 f1");
    EXPECT_EQ(fm.type, T::FileMarker);
    EXPECT_EQ(fm.a, 5000000);
    EXPECT_EQ(fm.name, "f1");
    EXPECT_EQ(ev("711 1024 KB").a, 1024);
    for (const char* l : {"900 not empty -> eject", "902 medium is blank -> eject", "904 no user ID -> eject",
                          "905 invalid user ID \"x\" -> eject", "901 DVD+R expected, CD-R found -> eject"})
        EXPECT_EQ(ev(l).type, T::MediumRefused) << l;
    EXPECT_EQ(ev("903 someKey").type, T::DiscKey);
    // A well-formed code without a meaning of its own is still an event, not an error.
    EXPECT_EQ(ev("555 whatever").type, T::OtherStatus);
}

// Nothing separates the drive name from its state, and a name may itself contain a state word:
// "writing drive fixating 99%" must give the name "writing drive" and the state "fixating". A
// percent of -1 means the line had none.
TEST(JobEvent, WriterStatusLines) {
    struct Case {
        const char* line;
        long entry;
        const char* name;
        const char* state;
        double percent;
    } cases[] = {
        {"199 1 SIMDRIVE CD-R free", 1, "SIMDRIVE CD-R", "free", -1},
        {"199 2 Plextor PX-716A writing 45%", 2, "Plextor PX-716A", "writing", 45},
        {"199 3 Big drive creating image 7%", 3, "Big drive", "creating image", 7},
        {"199 1 writing drive fixating 99%", 1, "writing drive", "fixating", 99},
        {"199 4 SIM reserved by bob@10.0.0.2 00:09:58", 4, "SIM", "reserved", -1},
        {"199 4 SIM reserved 00:00:00", 4, "SIM", "reserved", -1},
    };
    for (const auto& c : cases) {
        JobEvent e = ev(c.line);
        // Stops at the first wrong type, as the fields below have these meanings for a writer
        // status alone.
        ASSERT_EQ(e.type, JobEvent::Type::WriterStatus) << c.line;
        EXPECT_EQ(e.a, c.entry) << c.line;
        EXPECT_EQ(e.name, c.name) << c.line;
        EXPECT_EQ(e.state, c.state) << c.line;
        EXPECT_DOUBLE_EQ(e.percent, c.percent) << c.line;
    }
    // The time of a reservation is turned into seconds: 9 * 60 + 58 = 598.
    EXPECT_EQ(ev("199 4 SIM reserved by bob@10.0.0.2 00:09:58").b, 598);
}

TEST(JobEvent, MalformedJobLinesAreProtocolErrors) {
    // These parse as server lines, but the hint or code promises numbers that are missing,
    // negative or not numeric. They must throw and not fall back to a plain hint or another
    // status.
    const char* bad[] = {"HINT percentDone",  "HINT percentDone abc", "HINT percentDone 12x",
                         "HINT rank",         "HINT rank two",        "HINT Track 01: 5 of",
                         "HINT capacity 1 2", "701 sector",           "701 sector -3",
                         "701 sectors 4",     "702 abc f1",           "702 100",
                         "711 many KB",       "199 x SIM free",       "199"};
    for (const char* b : bad) EXPECT_THROW(ev(b), ProtocolError) << "accepted: " << b;
}
