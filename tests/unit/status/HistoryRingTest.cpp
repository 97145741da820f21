// The ring of finished jobs, its rows and statistics, and the sessions file
// read back at start-up.
#include <gtest/gtest.h>

#include "StatusTestSupport.h"
#include "burn/History.h"
#include "status/Status.h"

using namespace statustest;

namespace {

// Gives an empty text when the ring has no rows, so that a test looking for a cell fails on its
// comparison instead of reading past the end.
std::string newestRow() {
    auto rows = History::ring().newest(1);
    return rows.empty() ? std::string() : rows[0];
}

}  // namespace

TEST(HistoryRing, SizeCellInKilobytesOrMegabytes) {
    // The ring is one object shared by the tests, and the counts they expect start from zero, so
    // the Scratch comes before any use of the ring.
    Scratch s;
    // Up to 1024 the size is shown in KB, above that in whole megabytes rounded down: 1200 / 1024
    // gives 1 and 5000 / 1024 gives 4.
    struct Case {
        int kb;
        const char* shown;
    } cases[] = {{0, ">0 KB<"}, {1024, ">1024 KB<"}, {1025, ">1 MB<"}, {1200, ">1 MB<"}, {5000, ">4 MB<"}};
    for (const Case& c : cases) {
        History::ring().add("20250101", " 10:00:00", "a@b", c.kb, "OK", nullptr);
        EXPECT_NE(newestRow().find(c.shown), std::string::npos) << c.kb << ": " << newestRow();
    }
}

TEST(HistoryRing, CountsOnlySuccessfulJobsAndWholeMegabytesPerJob) {
    Scratch s;
    History::Ring& r = History::ring();
    for (int i = 0; i < 3; i++) r.add("20250101", " 10:00:00", "a@b", 500, "OK", nullptr);
    EXPECT_EQ(r.sessionsSinceStart.load(), 3);
    // Each job is rounded down by itself: 500 KB counts as 0 MB, so three of them stay at 0
    // although together they exceed a megabyte. The later job of 3000 KB adds 2.
    EXPECT_EQ(r.mbSinceStart.load(), 0);
    r.add("20250101", " 10:00:00", "a@b", 3000, "Write error", nullptr);
    EXPECT_EQ(r.sessionsSinceStart.load(), 3);
    r.add("20250101", " 10:00:00", "a@b", 3000, "OK", nullptr);
    EXPECT_EQ(r.sessionsSinceStart.load(), 4);
    EXPECT_EQ(r.mbSinceStart.load(), 2);
    // The failed job counts in no statistic but still takes an entry number, hence five and not
    // four.
    EXPECT_EQ(r.entryNumber(), 5);
}

TEST(HistoryRing, KeepsTheLastHundredAndNumbersOn) {
    Scratch s;
    History::Ring& r = History::ring();
    for (int i = 1; i <= 150; i++)
        r.add("20250101", " 10:00:00", ("job" + std::to_string(i)).c_str(), i, "OK", nullptr);
    // Of 150 jobs the ring keeps numbers 51 to 150. Asking for 1000 rows gives the 100 there are,
    // newest first.
    EXPECT_EQ(r.used(), 100);
    EXPECT_EQ(r.dropped(), 50);
    auto rows = r.newest(1000);
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_NE(rows.front().find(">150</td>"), std::string::npos);
    EXPECT_NE(rows.front().find("job150"), std::string::npos);
    EXPECT_NE(rows.back().find(">51</td>"), std::string::npos);
    EXPECT_NE(rows.back().find("job51"), std::string::npos);
    r.add("20250101", " 10:00:00", "next", 1, "OK", nullptr);
    EXPECT_NE(newestRow().find(">151</td>"), std::string::npos);
    // Job 151 pushed out number 51, so the oldest row is now job52. Numbers go on counting and are
    // not reused with the place in the ring.
    EXPECT_NE(r.newest(100).back().find("job52"), std::string::npos);
}

TEST(HistoryRing, ClientTextsAreEscapedInRows) {
    Scratch s({{"askForProjectInfo", "on"}});
    // The third text imitates the markup that the row itself uses for texts to be translated. It
    // must be escaped like any other tag, or a client could have its text treated as the page's
    // own.
    const std::string project[4] = {"<script>alert(1)</script>", "\"><img src=x onerror=y>", "<i18n>Projects</i18n>",
                                    "a & b"};
    History::ring().add("20250101", " 10:00:00", "<b>eve</b>@10.0.0.1", 1, "OK <a href=x>click</a>", project);
    std::string row = newestRow();
    for (const char* raw : {"<script>", "<img", "<b>eve", "<a href", "<i18n>Projects"})
        EXPECT_EQ(row.find(raw), std::string::npos) << raw << " in " << row;
    EXPECT_NE(row.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(row.find("a &amp; b"), std::string::npos);
    // The row's own markup stays.
    EXPECT_NE(row.find("<td align=\"center\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"), std::string::npos);
    // Six cells of a plain row and four for the project texts. A tag that slipped through from a
    // text could change this number.
    EXPECT_EQ(count(row, "<td"), 10);
}

// A job with a checksum report gets one cell more, at the end, naming it.
TEST(HistoryRing, ReportCellOnlyForJobsWithAReport) {
    Scratch s({{"askForProjectInfo", "off"}});
    History::ring().add("20250101", " 10:00:00", "a@b", 1, "OK", nullptr);
    std::string plain = newestRow();
    History::ring().add("20250101", " 10:00:01", "a@b", 1, "OK", nullptr, "20250101-100001-7-1");
    std::string with = newestRow();
    // Compares with a row that differs only in its time and the report, so the additional cell can
    // come only from the report's name.
    EXPECT_EQ(count(with, "<td"), count(plain, "<td") + 1);
    const std::string last = "<i18n>report</i18n> 20250101-100001-7-1</td>";
    EXPECT_EQ(with.substr(with.size() - last.size()), last);
    EXPECT_EQ(plain.find("report"), std::string::npos);
}

TEST(HistoryRing, ShowUsersOffMakesRowsAnonymous) {
    Scratch s({{"showUsers", "off"}});
    History::ring().add("20250101", " 10:00:00", "alice@10.0.0.1", 1, "OK", nullptr);
    EXPECT_NE(newestRow().find("<i18n>anonymous</i18n>"), std::string::npos);
    EXPECT_EQ(newestRow().find("alice"), std::string::npos);
    // Hiding the user changes the text of the cell but does not remove it, so the columns still
    // match the table's heading.
    EXPECT_EQ(count(newestRow(), "<td"), 6);
}

TEST(HistoryRing, ReadsTheSessionsFileBackSkippingDamagedLines) {
    Scratch s;
    // Three of the eight lines are usable: alice, bob and frank. Frank's line also shows that a
    // tab separates fields as a blank does, that a missing final line feed is no damage, and that
    // sizes beyond a signed 32 bit number are read: 3221225472 bytes are 3072 MB.
    std::string file;
    file += "20250101 10:00:00 alice                00:01:00 00:00:30 1228800 S OK\n";
    file += "20250102 11:00:00 bob                  00:01:00 00:00:30 2097152 A Write_error:_disc_full\n";
    file += "20250103 12:00:00 carol 00:01:00 00:00:30 12x S OK\n";  // damaged number
    file += "20250103 12:00:01 dave 00:01:00\n";                     // cut short
    file += "\n";
    file += "20250104 13:00:00 erin 00:01:00 00:00:30 -5 S OK\n";             // negative count
    file += "20250105 14:00:00 " + std::string(5000, 'x') + " 1 1 1 S OK\n";  // longer than a line may be
    file += "20250106 15:00:00 frank\t00:01:00 00:00:30 3221225472 ID OK";    // no final line feed
    writeFile(s.logDir() + "/sessions", file);

    History::readSessionsHistory();
    History::Ring& r = History::ring();
    EXPECT_EQ(r.used(), 3);
    // Skipped lines take no number, so frank becomes 3 and the next new job 4.
    EXPECT_EQ(r.entryNumber(), 3);
    // Jobs read from the file are counted as before the start, apart from those since the start.
    // Bob's failed one has a row but no part in these sums.
    EXPECT_EQ(r.sessionsBefore.load(), 2);
    EXPECT_EQ(r.mbBefore.load(), 1 + 3072);  // alice and frank; bob failed
    EXPECT_EQ(r.sessionsSinceStart.load(), 0);
    EXPECT_EQ(r.mbSinceStart.load(), 0);

    auto rows = r.newest(10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0].find("frank"), std::string::npos);
    EXPECT_NE(rows[0].find(">3072 MB<"), std::string::npos);
    // Underscores in the file are shown as blanks again.
    EXPECT_NE(rows[1].find("Write error: disc full"), std::string::npos);
    EXPECT_NE(rows[1].find(">2 MB<"), std::string::npos);
    EXPECT_NE(rows[2].find(">1</td>"), std::string::npos);
    EXPECT_NE(rows[2].find("20250101"), std::string::npos);
    EXPECT_NE(rows[2].find(">10:00:00</td>"), std::string::npos);
    EXPECT_NE(rows[2].find(">1 MB<"), std::string::npos);

    // A new job continues the numbering and adds to the counts since start.
    r.add("20250107", " 10:00:00", "g@h", 2048, "OK", nullptr);
    EXPECT_NE(r.newest(1)[0].find(">4</td>"), std::string::npos);
    std::unique_ptr<String> stats(Status::statistics());
    // Sessions: 1 since the start, and 3 in all with the 2 read from the file.
    EXPECT_NE(stats->str().find(">1</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">3</td>"),
              std::string::npos)
        << stats->str();
    // This pair fits the sizes in whole gigabytes: 2 MB since the start give 0, and 3073 + 2 =
    // 3075 MB in all give 3.
    EXPECT_NE(stats->str().find(">0</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">3</td>"),
              std::string::npos)
        << stats->str();
}

TEST(HistoryRing, MissingSessionsFileLeavesEverythingEmpty) {
    Scratch s;
    // A first start has no such file; reading must simply return and leave the counts at zero.
    History::readSessionsHistory();
    EXPECT_EQ(History::ring().used(), 0);
    EXPECT_EQ(History::ring().sessionsBefore.load(), 0);
}

TEST(HistoryRing, ProjectTextsRoundTripThroughTheFile) {
    Scratch s({{"askForProjectInfo", "on"}});
    const std::string project[4] = {"Ann Smith", "Bob", "Holiday 2025", "photos"};
    // The line comes from the writer itself and not from a literal, so the test fails if writer
    // and reader no longer agree on the format. The 4096 bytes return as 4 KB.
    std::string line = History::sessionsLine(0, "alice", 0, 0, 4096, "S", "OK", true, project);
    writeFile(s.logDir() + "/sessions", line);
    History::readSessionsHistory();
    std::string row = newestRow();
    EXPECT_NE(row.find(">Ann Smith</td>"), std::string::npos) << row;
    EXPECT_NE(row.find(">Holiday 2025</td>"), std::string::npos);
    EXPECT_NE(row.find(">4 KB<"), std::string::npos);
}
