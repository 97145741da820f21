// The line formats of the history files.
#include <gtest/gtest.h>

#include "StatusTestSupport.h"
#include "burn/History.h"
#include "burn/MediumRecord.h"

using namespace statustest;

namespace {

// Fields not set here keep the defaults of MediumRecord, which the CDinfos test relies on.
MediumRecord medium(int total, int free, int remaining, int sector) {
    MediumRecord m;
    m.blocksTotal = total;
    m.blocksFree = free;
    m.blocksRemaining = remaining;
    m.sectorSize = sector;
    return m;
}

}  // namespace

TEST(HistoryTimes, TimestampAndDurations) {
    // The timestamps are local time, so the zone is fixed; tzset makes the C library take up the
    // change.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(History::timestampText(0), "19700101 00:00:00");
    EXPECT_EQ(History::timestampText(1766269389), "20251220 22:23:09");
    // Durations wrap at a full day, as there is no field for days: 25 hours show as 01:00:00, and
    // 86400 + 62 seconds as 00:01:02.
    struct Case {
        time_t seconds;
        const char* text;
    } cases[] = {{0, "00:00:00"},     {59, "00:00:59"},        {3661, "01:01:01"},
                 {86399, "23:59:59"}, {25 * 3600, "01:00:00"}, {86400 + 62, "00:01:02"}};
    for (const Case& c : cases) EXPECT_EQ(History::durationText(c.seconds), c.text) << c.seconds;
}

TEST(HistoryLines, WrittenKilobytes) {
    // Written is free minus remaining sectors. With 1000 and 400 that is 600 sectors, or 1200 KB
    // at 2048 bytes each and 300 KB at 512. Sectors of 2352 bytes still count as 2 KB. More
    // remaining than free gives 0, not a negative size.
    struct Case {
        int free, remaining, sector;
        long long kb;
    } cases[] = {{1000, 400, 2048, 1200}, {1000, 400, 2352, 1200}, {1000, 400, 512, 300},
                 {400, 400, 2048, 0},     {400, 1000, 2048, 0},    {359849, 0, 2048, 719698}};
    for (const Case& c : cases)
        EXPECT_EQ(History::writtenKilobytes(medium(0, c.free, c.remaining, c.sector)), c.kb)
            << c.free << " " << c.remaining << " " << c.sector;
}

TEST(HistoryLines, ConnectsLine) {
    setenv("TZ", "UTC", 1);
    tzset();
    // The user is padded to 20 characters and the byte count is set right in 10. The duration
    // wraps, so 25 hours and 5 seconds read 01:00:05.
    EXPECT_EQ(History::connectsLine(0, "alice", 25 * 3600 + 5, 1234),
              "19700101 00:00:00 alice                01:00:05       1234\n");
    // Unsigned: a count past 2^31 is not shown negative.
    EXPECT_EQ(History::connectsLine(0, "unknown", 0, 3000000000u),
              "19700101 00:00:00 unknown              00:00:00 3000000000\n");
}

TEST(HistoryLines, SessionsLineFieldsWithAndWithoutProject) {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string project[4] = {"Ann Smith", "Bob", "Holiday 2025", "photos"};
    std::string plain = History::sessionsLine(3600, "alice", 125, 61, 1228800, "S", "OK", false, project);
    EXPECT_EQ(plain, "19700101 01:00:00 alice                00:02:05 00:01:01 1228800 S OK\n");
    // Date, time, user, two durations, bytes, kind and result: a reader splits at blanks, so this
    // number must hold whatever the texts contain. The project adds four more below.
    EXPECT_EQ(words(plain).size(), 8u);

    std::string withProject =
        History::sessionsLine(3600, "alice", 0, 0, 0, "SD", "Write error: disc full", true, project);
    std::vector<std::string> t = words(withProject);
    ASSERT_EQ(t.size(), 12u);
    // Blanks inside a text become underscores, or this result alone would fill three fields.
    EXPECT_EQ(t[7], "Write_error:_disc_full");
    EXPECT_EQ(t[8], "Ann_Smith");
    EXPECT_EQ(t[10], "Holiday_2025");
    EXPECT_EQ(t[11], "photos");
}

TEST(HistoryLines, ControlCharactersCannotSplitARecord) {
    // A decoded client text or a tool's error text may hold a line feed; it
    // must not start a forged line of its own.
    const std::string project[4] = {"a\n20250101 00:00:00 mallory x x 999999999999 S OK", "b", "c\td", "e\r"};
    std::string line = History::sessionsLine(0, "alice", 0, 0, 0, "S", "failed\nagain", true, project);
    // The only line feed left is the one that ends the record.
    EXPECT_EQ(count(line, "\n"), 1);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\t'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_NE(line.find("failed_again"), std::string::npos);
}

TEST(HistoryLines, ClientChosenUserNameStaysOneField) {
    // Without a login the user is built from the client's system and user
    // names, which may decode to blanks and line feeds.
    const std::string none[4];
    std::string connects = History::connectsLine(0, "Linux-1001-a b\n20250101 00:00:00 forged", 5, 1);
    EXPECT_EQ(count(connects, "\n"), 1);
    // Date, time, user, duration and byte count; the blank and the line feed in the name add no
    // field.
    EXPECT_EQ(words(connects).size(), 5u);
    std::string sessions = History::sessionsLine(0, "x y\tz", 0, 0, 0, "S", "OK", false, none);
    EXPECT_EQ(words(sessions).size(), 8u);
    EXPECT_EQ(words(sessions)[2], "x_y_z");
    // A long name is written whole.
    std::string longName(700, 'n');
    EXPECT_NE(History::connectsLine(0, longName.c_str(), 0, 1).find(longName + " 00:00:00"), std::string::npos);
}

TEST(HistoryLines, CDinfosLine) {
    MediumRecord m = medium(359849, 1000, 400, 2048);
    m.manufacturerIndex = 7;
    m.writeSpeed = 16;
    // The two -1 and "unknown" are defaults of the record, not values set here. "R" is padded to
    // the width of "RW", so the columns stay in line.
    EXPECT_EQ(History::cdinfosLine(m, "OK"), "7      -1   -1        unknown  R 359849   1000    400 16 OK\n");
    m.erasable = true;
    m.manufacturerIndex = -2;
    // The result is a single field here too, so its blank becomes an underscore.
    EXPECT_EQ(History::cdinfosLine(m, "no disc"), "-2     -1   -1        unknown RW 359849   1000    400 16 no_disc\n");
}
