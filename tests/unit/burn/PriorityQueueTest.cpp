// The order of the waiting queues by priority: higher priorities first,
// arrival order among equal ones, and a waiting key rising one step per
// aging interval, on a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "QueueTestSupport.h"

using queuetest::kCdWriter;
using queuetest::Writers;

namespace {

constexpr int kTen = 600;  // ten minutes of aging, in seconds

struct Arrival {
    int key;
    int priority;
    long long at;  // seconds on the test clock
};

// The keys of q in the order their ranks give; every rank must be taken once.
std::vector<int> order(Queue& q, const std::vector<Arrival>& arrivals) {
    std::vector<int> byRank(arrivals.size(), -1);
    for (const Arrival& a : arrivals) {
        int r = q.getRank(a.key);
        if (r < 0 || r >= static_cast<int>(byRank.size()) || byRank[static_cast<size_t>(r)] != -1) return {};
        byRank[static_cast<size_t>(r)] = a.key;
    }
    return byRank;
}

TEST(PriorityQueue, ServesHigherPrioritiesFirstAndAgesWaitingKeys) {
    struct Case {
        const char* what;
        int aging;
        std::vector<Arrival> arrivals;
        long long now;
        std::vector<int> expected;
    } cases[] = {
        {"nobody sets a priority: arrival order", kTen, {{1, 0, 0}, {2, 0, 1}, {3, 0, 2}}, 3, {1, 2, 3}},
        {"the same priority for all: arrival order, also after long waits",
         kTen,
         {{1, 3, 0}, {2, 3, 100}, {3, 3, 700}},
         5000,
         {1, 2, 3}},
        {"higher first, arrival order among equals",
         0,
         {{1, 0, 0}, {2, 9, 1}, {3, 5, 2}, {4, 9, 3}, {5, 0, 4}},
         5,
         {2, 4, 3, 1, 5}},
        {"a later higher one overtakes before the interval", kTen, {{1, 0, 0}, {2, 1, 10}}, kTen - 1, {2, 1}},
        {"after one interval the earlier one has caught up and goes first",
         kTen,
         {{1, 0, 0}, {2, 1, 10}},
         kTen,
         {1, 2}},
        {"the steps are whole intervals of its own wait",
         kTen,
         {{1, 0, 0}, {2, 2, 2 * kTen - 1}},
         2 * kTen - 1,
         {2, 1}},
        {"two intervals: two steps", kTen, {{1, 0, 0}, {2, 2, 2 * kTen - 1}}, 2 * kTen, {1, 2}},
        {"no aging: a low one waits behind later higher ones for ever", 0, {{1, 0, 0}, {2, 1, 1}}, 1000000, {2, 1}},
        {"aging stops at 9: a long-waiting one ties a 9 and goes first only by arrival",
         kTen,
         {{1, 0, 0}, {2, 9, 1}, {3, 9, 100 * kTen}},
         100 * kTen,
         {1, 2, 3}},
        {"a 9 that came first stays ahead of a 0 that aged to 9", kTen, {{2, 9, 0}, {1, 0, 1}}, 50 * kTen, {2, 1}},
        {"priorities out of range are held to 0 .. 9",
         0,
         {{1, -4, 0}, {2, 42, 1}, {3, 9, 2}, {4, 0, 3}},
         4,
         {2, 3, 1, 4}},
    };
    for (const Case& c : cases) {
        long long now = 0;
        Queue q(Queue::kCapacity, c.aging, [&now] { return now; });
        for (const Arrival& a : c.arrivals) {
            now = a.at;
            q.add(a.key, a.priority);
        }
        now = c.now;
        EXPECT_EQ(order(q, c.arrivals), c.expected) << c.what;
    }
}

TEST(PriorityQueue, ReportsAgedPrioritiesAndKeepsTheOrderWhenKeysLeave) {
    long long now = 0;
    Queue q(Queue::kCapacity, kTen, [&now] { return now; });
    q.add(1, 0);
    q.add(2, 7);
    now = 5;
    q.add(3, 7);
    q.add(4, 9);
    EXPECT_EQ(q.getPriority(1), 0);
    EXPECT_EQ(q.getPriority(5), -1);
    now = 3 * kTen + 4;
    EXPECT_EQ(q.getPriority(1), 3);
    EXPECT_EQ(q.getPriority(2), 9);  // 7 + 3, held at 9
    EXPECT_EQ(q.getPriority(3), 9);  // 7 + 2
    // 2 and 3 reached 9 with 4; all three keep their arrival order.
    EXPECT_EQ(q.getRank(2), 0);
    EXPECT_EQ(q.getRank(3), 1);
    EXPECT_EQ(q.getRank(4), 2);
    EXPECT_EQ(q.getRank(1), 3);
    q.remove(3);
    EXPECT_EQ(q.getRank(4), 1);
    EXPECT_EQ(q.getRank(1), 2);
    // The capacity counts keys of every priority.
    Queue small(2);
    small.add(1, 9);
    small.add(2, 0);
    std::string refusal;
    try {
        small.add(3, 9);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        refusal = e->getMessage();
    }
    EXPECT_EQ(refusal, "too many users at the same time");
    EXPECT_EQ(small.getRank(3), Queue::kAbsent);
}

TEST(PriorityQueue, AKeyThatOvertakesWakesTheWaitersAndOneAtTheEndDoesNot) {
    long long now = 0;
    Queue q(Queue::kCapacity, 0, [&now] { return now; });
    q.add(1, 5);
    QueueWaiter waiter;
    q.add(2, 5);  // behind 1: no rank changes
    q.add(3, 0);
    EXPECT_FALSE(waiter.wait(0));
    std::thread other([&] { q.add(4, 6); });  // before 1, 2 and 3: they must hear it
    other.join();
    EXPECT_TRUE(waiter.wait(0));
    EXPECT_EQ(q.getRank(1), 1);
    EXPECT_EQ(q.getRank(3), 3);
}

TEST(WriterQueues, AClaimedWriterStaysWithItsJobWhateverPriorityComesLater) {
    Writers w({{1, "One", kCdWriter}});
    long long now = 0;
    WriterQueues q(1, kTen, [&now] { return now; });
    q.enqueueForMedium(100, "CD-R", 1, 0);
    EXPECT_EQ(q.claimWriter(100), 0);
    q.enqueueForMedium(200, "CD-R", 1, 9);
    q.enqueueForMedium(300, "CD-R", 1, 5);
    now = 100 * kTen;
    // The running job keeps the head; the waiting ones are ordered behind it.
    EXPECT_EQ(q.getRank(100), 0);
    EXPECT_EQ(q.getRank(200), 1);
    EXPECT_EQ(q.getRank(300), 2);
    // Heading nothing, a try leaves the key waiting where it was.
    EXPECT_EQ(q.tryClaimWriter(200), -1);
    EXPECT_EQ(q.getRank(200), 1);
    q.remove(100);
    EXPECT_EQ(q.tryClaimWriter(200), 0);
    q.enqueueForMedium(400, "CD-R", 1, 9);
    EXPECT_EQ(q.getRank(200), 0);
    // 300 has aged to 9 by now and came before 400.
    EXPECT_EQ(q.getRank(300), 1);
    EXPECT_EQ(q.getRank(400), 2);
}

TEST(WriterQueues, JobsOfHigherPriorityClaimWritersFirstInEveryQueueTheyJoined) {
    Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}});
    long long now = 0;
    WriterQueues q(2, kTen, [&now] { return now; });
    q.enqueueForMedium(100, "CD-R", 1);     // the default priority of enqueueForMedium: 0
    q.enqueueForMedium(200, "CD-R", 1, 4);  // both queues
    q.enqueueForWriter(300, "2 Two", 9);
    EXPECT_EQ(q.getRankIn(0, 200), 0);
    EXPECT_EQ(q.getRankIn(1, 300), 0);
    EXPECT_EQ(q.getRankIn(1, 200), 1);
    EXPECT_EQ(q.getRank(100), 1);  // second in queue 0, third in queue 1
    EXPECT_EQ(q.getPriority(200), 4);
    EXPECT_EQ(q.claimWriter(100), -1);  // heads none: it waits nowhere now
    q.enqueueForMedium(100, "CD-R", 1);
    EXPECT_EQ(q.claimWriter(200), 0);
    EXPECT_EQ(q.claimWriter(300), 1);
    // 100 waits behind the claimed ones in both queues until they leave.
    EXPECT_EQ(q.getRank(100), 1);
    q.remove(200);
    EXPECT_EQ(q.claimWriter(100), 0);
}

}  // namespace
