/*
 * Checks the text form of the simulator's records and the figures derived from them. Filled-in
 * drives and media are serialized, parsed back and compared field by field, and malformed text
 * must end in a `std::runtime_error`. The remaining tests set the fields of a medium directly, or
 * pass only a type name, and check the session, free-space and capacity answers. Everything
 * happens in memory, with no store or lock involved.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "SimRecords.h"

using namespace sim;

namespace {
Track track(int session, long start, long blocks) {
    Track t;
    t.session = session;
    t.start = start;
    t.blocks = blocks;
    return t;
}
}  // namespace

TEST(SimRecords, DriveSurvivesTextForm) {
    Drive d;
    d.index = 3;
    d.address = "1,2,0";
    d.device = "/dev/scd7";
    d.product = "SIM DVD+-RW 16X";
    d.readSpeeds = {{"CD", 48}, {"DVD", 16}};
    d.writeSpeeds = {{"CD-R", 48}, {"DVD+R_DL", 8}};
    d.trayOpen = true;
    d.trayOpenedAt = 1234.5;
    d.medium = "m4";
    d.autoloader = true;
    d.autocloseSeconds = 0.25;
    d.stack = {"CD-R", "DVD+R"};
    d.output = {"m1", "m2"};
    // The first fault has each field filled; the second covers the edge values, an empty tool name
    // and a count of -1, which must come back unchanged.
    d.faults = {{"writeerror", "cdrecord", 2, 40}, {"nomedium", "", -1, 0}};
    Drive e = parseDrive(serialize(d));
    EXPECT_EQ(e.index, 3);
    EXPECT_EQ(e.address, "1,2,0");
    EXPECT_EQ(e.device, "/dev/scd7");
    EXPECT_EQ(e.product, "SIM DVD+-RW 16X");
    EXPECT_EQ(e.readSpeeds, d.readSpeeds);
    EXPECT_EQ(e.writeSpeeds, d.writeSpeeds);
    EXPECT_TRUE(e.trayOpen);
    EXPECT_DOUBLE_EQ(e.trayOpenedAt, 1234.5);
    EXPECT_EQ(e.medium, "m4");
    EXPECT_TRUE(e.autoloader);
    EXPECT_DOUBLE_EQ(e.autocloseSeconds, 0.25);
    EXPECT_EQ(e.stack, d.stack);
    EXPECT_EQ(e.output, d.output);
    ASSERT_EQ(e.faults.size(), 2u);
    EXPECT_EQ(e.faults[0].tool, "cdrecord");
    EXPECT_EQ(e.faults[0].count, 2);
    EXPECT_EQ(e.faults[0].param, 40);
    EXPECT_EQ(e.faults[1].tool, "");
    EXPECT_EQ(e.faults[1].count, -1);
}

TEST(SimRecords, MediumSurvivesTextFormWithTitles) {
    Medium m;
    m.name = "m9";
    m.type = "CD-RW";
    m.capacity = 1000;
    m.status = "appendable";
    m.nextWritable = 600;
    Track audio = track(2, 400, 100);
    audio.audio = true;
    audio.bytes = 235200;
    // The bar and the line feed are both separators in the text form. Each is replaced by one
    // space, so the bar and the spaces around it become three spaces, and the title reads back
    // altered but in one piece.
    audio.title = "A | B\nC";
    audio.performer = "Me";
    m.tracks = {track(1, 0, 200), audio};
    Medium n = parseMedium(serialize(m));
    EXPECT_EQ(n.type, "CD-RW");
    EXPECT_EQ(n.status, "appendable");
    EXPECT_EQ(n.nextWritable, 600);
    ASSERT_EQ(n.tracks.size(), 2u);
    EXPECT_TRUE(n.tracks[1].audio);
    EXPECT_EQ(n.tracks[1].bytes, 235200);
    // Separators inside free text must not split the record.
    EXPECT_EQ(n.tracks[1].title, "A   B C");
    EXPECT_EQ(n.tracks[1].performer, "Me");
}

TEST(SimRecords, BadStateTextIsRefused) {
    const char* bad[] = {
        "type=CD-Q\n",              // unknown medium type
        "capacity=12x\n",           // not a number
        "track=1|0|10|data|0|t\n",  // a field missing
        "no equals sign\n",
    };
    for (const char* text : bad) EXPECT_THROW(parseMedium(text), std::runtime_error) << text;
    // This fault gives only two of the four values a fault holds.
    EXPECT_THROW(parseDrive("fault=pca cdrecord\n"), std::runtime_error);
    EXPECT_THROW(parseSpeeds("CD-R"), std::runtime_error);
    EXPECT_THROW(parseSpeeds("CD-R:-4"), std::runtime_error);
}

TEST(SimRecords, SessionFigures) {
    Medium m;
    m.capacity = 359849;
    EXPECT_EQ(m.freeBlocks(), 359849);
    EXPECT_EQ(m.lastSessionStart(), 0);
    m.tracks = {track(1, 0, 300), track(2, 11700, 500), track(2, 12350, 50)};
    m.status = "appendable";
    m.nextWritable = 19300;
    EXPECT_EQ(m.sessionCount(), 2);
    // Session 2 has two tracks; its start is that of the first, 11700, not 12350.
    EXPECT_EQ(m.lastSessionStart(), 11700);
    // Used blocks run to the end of the last track, gaps included: 12350 + 50 = 12400, while the
    // track lengths alone add up to 850.
    EXPECT_EQ(m.usedBlocks(), 12400);
    // While appendable, free space counts from the next writable block, not from the used blocks:
    // 340549 remain.
    EXPECT_EQ(m.freeBlocks(), 359849 - 19300);
    m.status = "complete";
    // Completing the disc leaves nothing writable, although its capacity and tracks are unchanged.
    EXPECT_EQ(m.freeBlocks(), 0);
}

TEST(SimRecords, MediumKinds) {
    struct Row {
        const char* type;
        bool dvd, bd, rw;
        long capacity;
    } rows[] = {
        {"CD-R", false, false, false, 359849},     {"CD-RW", false, false, true, 359849},
        {"DVD-R", true, false, false, 2295104},    {"DVD+RW", true, false, true, 2295104},
        {"DVD-RAM", true, false, true, 2236704},   {"DVD+R_DL", true, false, false, 4173824},
        {"BD-R", false, true, false, 12219392},    {"BD-RE", false, true, true, 12219392},
        {"BD-R_DL", false, true, false, 24438784}, {"BD-ROM", false, true, false, 12219392},
    };
    for (const auto& r : rows) {
        EXPECT_TRUE(knownMediumType(r.type));
        EXPECT_EQ(isDVD(r.type), r.dvd) << r.type;
        EXPECT_EQ(isBD(r.type), r.bd) << r.type;
        EXPECT_EQ(isRewritable(r.type), r.rw) << r.type;
        EXPECT_EQ(defaultCapacity(r.type), r.capacity) << r.type;
    }
    EXPECT_FALSE(knownMediumType("HD-DVD"));
    // Names must match exactly: the double-layer type is written with an underscore, not a space.
    EXPECT_FALSE(knownMediumType("BD-R DL"));
}
