// The lines that show the writers to a waiting client and the job status
// lines of threads with and without a writer.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"

using queuetest::Arrivals;
using queuetest::Connection;
using queuetest::Gate;
using queuetest::JobServer;
using queuetest::kCdWriter;
using queuetest::Writers;

namespace {

// Runs the status command through the connection and reads its lines only once the outcome is
// known, so a command that ends in an error shows up here first. count has to match the number of
// configured writers: a line beyond it would be left unread and unnoticed.
std::vector<std::string> statusLines(Connection& c, int count) {
    c.start([](JobServer& s) { s.burn().sendWriterStatus(); });
    EXPECT_EQ(c.outcome(), "done");
    std::vector<std::string> lines;
    for (int i = 0; i < count; i++) lines.push_back(c.readLine());
    return lines;
}

TEST(WriterStatus, OneLinePerWriterWithItsState) {
    for (const char* showUsers : {"on", "off"}) {
        SCOPED_TRACE(showUsers);
        // The table is indexed from 0 and the writers are numbered from 1, so entry(1) below is
        // "Held Two", writer 2.
        Writers w({{1, "Free One", kCdWriter},
                   {2, "Held Two", kCdWriter},
                   {3, "Late Three", kCdWriter},
                   {4, "Busy Four", kCdWriter},
                   {5, "Odd Five", kCdWriter}},
                  {{"showUsers", showUsers}});
        WriterTable::entry(1).takeForCaller(nullptr, "alice@10.0.0.7");
        WriterTable::entry(1).state = WriterSlot::kReserved;
        // This is 3 hours, 10 minutes and 30 seconds ahead. The 30 seconds are slack: the clock
        // may run on until the status is read without changing the "03:10:" expected below.
        WriterTable::entry(1).reservedUntil = time(nullptr) + 3 * 3600 + 600 + 30;
        WriterTable::entry(2).takeForCaller(nullptr, "bob@10.0.0.8");
        WriterTable::entry(2).state = WriterSlot::kReserved;
        // A reservation that ran out 5 seconds ago has to read 00:00:00 and not a negative time.
        WriterTable::entry(2).reservedUntil = time(nullptr) - 5;
        WriterTable::entry(3).state = WriterSlot::kWriting;
        WriterTable::entry(3).percentDone = 42;
        // State 9 lies past the eight named states 0 to 7, so the line is expected to show the
        // percentage with no state word before it.
        WriterTable::entry(4).state = 9;
        WriterTable::entry(4).percentDone = 5;
        Connection c(1);
        std::vector<std::string> lines = statusLines(c, 5);
        bool show = std::string(showUsers) == "on";
        EXPECT_EQ(lines[0], "199 1 Free One free");
        std::string held = std::string("199 2 Held Two reserved") + (show ? " by alice@10.0.0.7" : "") + " 03:10:";
        EXPECT_EQ(lines[1].substr(0, held.size()), held) << lines[1];
        // The two remaining characters are the seconds, whose value depends on how fast the test
        // runs.
        EXPECT_EQ(lines[1].size(), held.size() + 2);
        EXPECT_EQ(lines[2], std::string("199 3 Late Three reserved") + (show ? " by bob@10.0.0.8" : "") + " 00:00:00");
        EXPECT_EQ(lines[3], "199 4 Busy Four writing 42%");
        EXPECT_EQ(lines[4], "199 5 Odd Five 5%");
    }
}

TEST(WriterStatus, EveryWorkingStateIsNamed) {
    // The position in this array is the state's number, so its order matters as much as its words.
    const char* names[] = {"free",    "reserved", "blanking",  "creating image",
                           "writing", "fixating", "verifying", "reading"};
    for (int s = 0; s < 8; s++) EXPECT_STREQ(WriterTable::stateName(s), names[s]);
    EXPECT_STREQ(WriterTable::stateName(8), "");
    EXPECT_STREQ(WriterTable::stateName(-1), "");
}

TEST(WriterStatus, StatusLinesNameTheWriterOnlyWhenTheThreadOwnsOne) {
    struct Case {
        int protocol;
        bool ownsWriter;
        int workers;
        const char* expected;
    } cases[] = {
        {5, false, 0, "300 cancelled"},    // no writer: no writer part instead of an error
        {5, true, 0, "300 W1 cancelled"},  // protocol 5 counts the entries from 0
        {6, false, 2, "300 cancelled"},   {6, true, 0, "300 cancelled"},
        {6, true, 2, "W2 300 cancelled"},  // a worker's line is prefixed with its writer
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected);
        Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}});
        Connection c(1);
        c.server->options.protocol = k.protocol;
        c.start([&](JobServer& s) {
            s.burn().workerCount = k.workers;
            if (k.ownsWriter) {
                // Passing &s makes this thread the owner. The entry has index 1 and number 2,
                // which is why protocol 5 expects W1 and protocol 6 expects W2.
                WriterTable::entry(1).takeForCaller(&s, "x@y");
                WriterTable::entry(1).state = WriterSlot::kReserved;
            }
            s.sendStatus(300, String::tmp->append("cancelled"), 3);
            // The count was only pretended, as no worker is started here, so it is taken back
            // before the thread goes on.
            s.burn().workerCount = 0;
        });
        EXPECT_EQ(c.outcome(), "done");
        EXPECT_EQ(c.readLine(), k.expected);
    }
}

}  // namespace
