// The queues themselves: order and capacity of one queue, the matching of
// media to writers, joining and claiming, and the key space of the jobs.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "QueueTestSupport.h"

using queuetest::kCdWriter;
using queuetest::Writers;

namespace {

std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return e->getMessage();
    }
    return "<nothing thrown>";
}

TEST(Queue, KeepsArrivalOrderAndMovesKeysUpOnRemove) {
    Queue q(3);
    q.add(7);
    q.add(3);
    q.add(9);
    EXPECT_EQ(q.getRank(7), 0);
    EXPECT_EQ(q.getRank(9), 2);
    EXPECT_EQ(q.getRank(4), Queue::kAbsent);
    EXPECT_EQ(thrown([&] { q.add(1); }), "too many users at the same time");
    q.remove(7);
    q.remove(4);  // absent: nothing changes
    EXPECT_EQ(q.getRank(3), 0);
    EXPECT_EQ(q.getRank(9), 1);
    EXPECT_EQ(q.size(), 2);
}

TEST(Queue, AKeyLeavingAnyQueueWakesEveryWaiterOnce) {
    Queue mine, other;
    mine.add(1);
    other.add(5);
    EXPECT_EQ(QueueWaiter::currentFd(), -1);
    {
        QueueWaiter waiter;
        EXPECT_GE(QueueWaiter::currentFd(), 0);
        other.remove(6);  // absent: nothing moved
        EXPECT_FALSE(waiter.wait(0));
        // Another thread moves a queue this one does not even look at; the
        // limit is far beyond any wake-up, so only a missed one reaches it.
        std::thread mover([&] { other.remove(5); });
        EXPECT_TRUE(waiter.wait(60000));
        mover.join();
        EXPECT_FALSE(waiter.wait(0));  // that move is taken
        {
            QueueWaiter inner;
            int innerFd = QueueWaiter::currentFd();
            EXPECT_NE(innerFd, -1);
            mine.remove(1);
            EXPECT_TRUE(inner.wait(0));
        }
        // The outer waiter heard the same move, and is the thread's again.
        EXPECT_TRUE(waiter.wait(0));
        EXPECT_GE(QueueWaiter::currentFd(), 0);
    }
    EXPECT_EQ(QueueWaiter::currentFd(), -1);
    // A waiter made after a move does not hear it.
    other.add(8);
    other.remove(8);
    QueueWaiter late;
    EXPECT_FALSE(late.wait(0));
}

TEST(WriterQueues, MatchesMediaAndSpeedsToWriters) {
    // 0: generic CD writer (only the "CD" speed), 1: specific CD-R/CD-RW,
    // 2: a DVD+R writer.
    Writers w({{1, "Generic CD", {8, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
               {2, "Specific CD", kCdWriter},
               {3, "DVD burner", {0, 0, 0, 0, 0, 0, 4, 0, 0, 0}}});
    struct Case {
        const char* medium;
        int speed;
        std::vector<bool> expected;
    } cases[] = {
        {"CD", 1, {true, false, false}},                                    // generic request: only the generic writer
        {"CD", 9, {false, false, false}},   {"", 0, {false, true, false}},  // empty is CD-R, speed 0 is 1
        {"CD-R", 16, {false, true, false}}, {"CD-R", 17, {false, false, false}}, {"CD-RW", 8, {false, true, false}},
        {"cd-r", 1, {false, false, false}},                                     // type names match exactly
        {"DVD+R", 4, {false, false, true}}, {"DVD", 1, {false, false, false}},  // the DVD writer is not generic and a
                                                                                // generic one exists
        {"BD-R", 1, {false, false, false}},
    };
    for (const Case& c : cases)
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(WriterQueues::writerCanWrite(i, c.medium, c.speed), c.expected[static_cast<size_t>(i)])
                << c.medium << " " << c.speed << " writer " << i;
    EXPECT_FALSE(WriterQueues::writerCanWrite(3, "CD-R", 1));
    EXPECT_FALSE(WriterQueues::writerCanWrite(-1, "CD-R", 1));
}

TEST(WriterQueues, GenericRequestFindsSpecificWritersWhenNoneIsGeneric) {
    Writers w({{1, "A", {4, 16, 8, 0, 0, 0, 0, 0, 0, 0}}, {2, "B", kCdWriter}});
    EXPECT_TRUE(WriterQueues::writerCanWrite(0, "CD", 4));
    EXPECT_FALSE(WriterQueues::writerCanWrite(1, "CD", 1));  // its CD speed is 0
}

TEST(WriterQueues, JoinsEveryMatchingQueueOrExplains) {
    Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}, {3, "DVD", {0, 0, 0, 0, 0, 0, 8, 0, 0, 0}}});
    WriterQueues& q = w.queues();
    EXPECT_EQ(q.getQueueCount(), 3);
    EXPECT_EQ(q.enqueueForMedium(500, "CD-R", 8), 2);
    EXPECT_EQ(q.getRankIn(0, 500), 0);
    EXPECT_EQ(q.getRankIn(1, 500), 0);
    EXPECT_EQ(q.getRankIn(2, 500), Queue::kAbsent);
    EXPECT_EQ(thrown([&] { q.enqueueForMedium(600, "DVD+R", 16); }), "No 16x DVD+R writer available!");
    EXPECT_EQ(thrown([&] { q.enqueueForMedium(600, "DVD-RAM", 0); }), "No 0x DVD-RAM writer available!");
    EXPECT_EQ(q.getRank(600), Queue::kAbsent);
    q.remove(500);
    EXPECT_EQ(q.getRank(500), Queue::kAbsent);
}

TEST(WriterQueues, NamedWriterIsMatchedByItsLabelCutTo27Characters) {
    Writers w({{4, "PLEXTOR CD-R PX-W4824A 1.04 (long name)", kCdWriter}, {5, "Short", kCdWriter}});
    WriterQueues& q = w.queues();
    std::string label = WriterQueues::writerLabel(0);
    EXPECT_EQ(label, "4 PLEXTOR CD-R PX-W4824A 1.");
    EXPECT_EQ(label.size(), 27u);
    EXPECT_EQ(q.enqueueForWriter(100, label.c_str()), 1);
    EXPECT_EQ(q.getRankIn(0, 100), 0);
    EXPECT_EQ(q.getRankIn(1, 100), Queue::kAbsent);
    EXPECT_EQ(thrown([&] { q.enqueueForWriter(200, "4 PLEXTOR CD-R PX-W4824A 1.04 (long name)"); }),
              "Writer \"4 PLEXTOR CD-R PX-W4824A 1.04 (long name)\" not available!");
    EXPECT_EQ(thrown([&] { q.enqueueForWriter(200, "5 short"); }), "Writer \"5 short\" not available!");
    EXPECT_EQ(q.enqueueForWriter(200, "5 Short"), 1);
}

TEST(WriterQueues, ClaimTakesTheLowestHeadedQueueAndLeavesTheOthers) {
    Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}, {3, "Three", kCdWriter}});
    WriterQueues& q = w.queues();
    q.enqueueForWriter(100, "2 Two");    // 100 heads queue 1
    q.enqueueForMedium(200, "CD-R", 1);  // heads 0 and 2, second in 1
    q.enqueueForMedium(300, "CD-R", 1);
    EXPECT_EQ(q.getRank(200), 0);
    EXPECT_EQ(q.getRank(300), 1);
    EXPECT_EQ(q.claimWriter(200), 0);
    EXPECT_EQ(q.getRankIn(0, 200), 0);  // stays at the head of its queue
    EXPECT_EQ(q.getRankIn(1, 200), Queue::kAbsent);
    EXPECT_EQ(q.getRankIn(2, 200), Queue::kAbsent);
    // 300 moved up in the queues 200 left: it heads queue 2 now.
    EXPECT_EQ(q.getRankIn(2, 300), 0);
    EXPECT_EQ(q.getRankIn(1, 300), 1);
    EXPECT_EQ(q.claimWriter(300), 2);
    // A key that heads nothing claims nothing and waits nowhere afterwards.
    q.enqueueForMedium(400, "CD-R", 1);
    EXPECT_EQ(q.claimWriter(400), -1);
    EXPECT_EQ(q.getRank(400), Queue::kAbsent);
}

TEST(WriterQueues, AFullQueueLeavesNoHalfJoinedKey) {
    Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}});
    WriterQueues& q = w.queues();
    // Fill the second writer's queue only.
    for (int k = 0; k < Queue::kCapacity; k++) q.enqueueForWriter(k + 1, "2 Two");
    EXPECT_EQ(std::string("too many users at the same time"), thrown([&] { q.enqueueForMedium(5000, "CD-R", 1); }));
    EXPECT_EQ(q.getRank(5000), Queue::kAbsent);
}

TEST(WriterQueues, CountsMatchingWriters) {
    Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}, {3, "DVD", {0, 0, 0, 0, 0, 0, 8, 0, 0, 0}}});
    EXPECT_EQ(w.queues().countWriters("CD-R", 16), 2);
    EXPECT_EQ(w.queues().countWriters("DVD+R", 1), 1);
    EXPECT_EQ(w.queues().countWriters("DVD-R", 1), 0);
}

TEST(WriterQueues, RebuildStartsWithEmptyQueuesForTheConfiguredWriters) {
    Writers w({{1, "One", kCdWriter}});
    w.queues().enqueueForMedium(100, "CD-R", 1);
    theConfig->writerCount = 2;
    theConfig->writers[1].number = 2;
    theConfig->writers[1].name.set("Two");
    buildWriterQueues();
    EXPECT_EQ(w.queues().getQueueCount(), 2);
    EXPECT_EQ(w.queues().getRank(100), Queue::kAbsent);
    EXPECT_NE(w.logText().find("numOfQueues = 2"), std::string::npos);
}

TEST(JobKeys, KeysOfDifferentJobsNeverCollide) {
    // Connections whose simple numbers would meet: 1 x 100 = 100, and
    // connection 0's reader against its writer.
    std::set<int> keys;
    size_t expected = 0;
    for (int n : {0, 1, 2, 10, 99, 100, 101, 1000, 19999999, 20000001}) {
        for (int k = 0; k < 10; k++) keys.insert(WriterQueues::writerKey(n, k)), expected++;
        keys.insert(WriterQueues::readerKey(n)), expected++;
        EXPECT_LT(WriterQueues::readerKey(n), 0);
        EXPECT_GE(WriterQueues::writerKey(n, 0), 0);
        EXPECT_EQ(WriterQueues::writerKey(n, 7) % 100, 7);
    }
    // 20000001 wraps onto 1; every other pair is distinct.
    EXPECT_EQ(WriterQueues::writerKey(20000001, 3), WriterQueues::writerKey(1, 3));
    EXPECT_EQ(keys.size(), expected - 11);
}

}  // namespace
