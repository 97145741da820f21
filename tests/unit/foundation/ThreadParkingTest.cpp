// Finished platform threads that wait for the next Thread: every Thread runs
// exactly once, alone on its platform thread, with a clean start.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/Thread.h"

namespace {

// Counts runs and deletions of the Threads of one test, and what each saw.
struct Tally {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
    int deleted = 0;
    int notSelf = 0;
    int concurrentOnOnePlatformThread = 0;
    std::vector<long> platformIds;
    std::vector<bool> usr2Blocked;

    // Called by each Thread's destructor.
    void noteDeleted() {
        std::lock_guard<std::mutex> g(m);
        deleted++;
        cv.notify_all();
    }

    bool waitDeleted(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return deleted >= n; });
    }
};

thread_local int runningHere = 0;

class Counted : public Thread {
public:
    Counted(Tally* t, bool blockUsr2 = false) : tally(t), blockUsr2(blockUsr2) {}
    ~Counted() override { tally->noteDeleted(); }
    void run() override {
        if (++runningHere != 1) {
            std::lock_guard<std::mutex> g(tally->m);
            tally->concurrentOnOnePlatformThread++;
        }
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        {
            std::lock_guard<std::mutex> g(tally->m);
            tally->runs++;
            if (Thread::currentThread() != this) tally->notSelf++;
            tally->platformIds.push_back((long)syscall(SYS_gettid));
            tally->usr2Blocked.push_back(sigismember(&now, SIGUSR2) == 1);
        }
        if (blockUsr2) {
            // Left behind on purpose: the next Thread must not inherit it.
            sigset_t usr2;
            sigemptyset(&usr2);
            sigaddset(&usr2, SIGUSR2);
            pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
        }
        --runningHere;
    }
    Tally* tally;
    bool blockUsr2;
};

// Restores the default parking after a test changed it.
struct ParkingDefaults {
    ~ParkingDefaults() { Thread::setParking(64, 5); }
};

// Each test ends when its Threads are gone, counted as well as deleted:
// their destructors report just before the Thread part counts them.
class ThreadParking : public ::testing::Test {
protected:
    void SetUp() override { countBefore = Thread::getCount(); }
    void TearDown() override {
        for (int i = 0; i < 1000 && Thread::getCount() > countBefore; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_LE(Thread::getCount(), countBefore);
    }
    int countBefore = 0;
};

bool waitParked(int atLeast) {
    for (int i = 0; i < 3000; i++) {
        if (Thread::getParkedCount() >= atLeast) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST_F(ThreadParking, NextThreadRunsOnTheFinishedPlatformThreadWithAFreshStart) {
    ParkingDefaults restore;
    Thread::setParking(64, 30);
    Tally tally;
    ASSERT_TRUE((new Counted(&tally, true))->start());
    ASSERT_TRUE(tally.waitDeleted(1));
    ASSERT_TRUE(waitParked(1));
    ASSERT_TRUE((new Counted(&tally))->start());
    ASSERT_TRUE(tally.waitDeleted(2));
    std::lock_guard<std::mutex> g(tally.m);
    EXPECT_EQ(tally.runs, 2);
    EXPECT_EQ(tally.notSelf, 0);
    // The parked platform thread took the second Thread ...
    EXPECT_EQ(tally.platformIds[0], tally.platformIds[1]);
    // ... without the signal mask the first one left behind.
    EXPECT_FALSE(tally.usr2Blocked[1]);
}

TEST_F(ThreadParking, ManyThreadsStartedAtOnceEachRunOnceAndAlone) {
    ParkingDefaults restore;
    Thread::setParking(8, 30);  // fewer parking places than Threads: both paths are taken
    Tally tally;
    constexpr int STARTERS = 4, EACH = 100;
    std::vector<std::thread> starters;
    std::atomic<int> refused{0};
    for (int s = 0; s < STARTERS; s++)
        starters.emplace_back([&] {
            for (int i = 0; i < EACH; i++)
                if (!(new Counted(&tally))->start()) refused++;
        });
    for (auto& t : starters) t.join();
    ASSERT_EQ(refused.load(), 0);
    ASSERT_TRUE(tally.waitDeleted(STARTERS * EACH));
    std::lock_guard<std::mutex> g(tally.m);
    EXPECT_EQ(tally.runs, STARTERS * EACH);
    EXPECT_EQ(tally.deleted, STARTERS * EACH);
    EXPECT_EQ(tally.notSelf, 0);
    EXPECT_EQ(tally.concurrentOnOnePlatformThread, 0);
    EXPECT_LE(Thread::getParkedCount(), 8);
    std::set<long> distinct(tally.platformIds.begin(), tally.platformIds.end());
    EXPECT_LT(distinct.size(), tally.platformIds.size()) << "no platform thread was used twice";
}

TEST_F(ThreadParking, IdlePlatformThreadsEndAfterTheirTime) {
    ParkingDefaults restore;
    Thread::setParking(64, 1);
    Tally tally;
    for (int i = 0; i < 5; i++) ASSERT_TRUE((new Counted(&tally))->start());
    ASSERT_TRUE(tally.waitDeleted(5));
    ASSERT_TRUE(waitParked(1));
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; i++) {
        gone = Thread::getParkedCount() == 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << Thread::getParkedCount() << " platform threads still waiting";
    // Without parking places nothing waits at all.
    Thread::setParking(0, 30);
    ASSERT_TRUE((new Counted(&tally))->start());
    ASSERT_TRUE(tally.waitDeleted(6));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Thread::getParkedCount(), 0);
}

namespace {

// Uses about 600 KiB of its stack, as the deepest paths of the daemon
// might with room to spare; a stack too small for it ends the test binary.
class DeepStack : public Thread {
public:
    explicit DeepStack(Tally* t) : tally(t) {}
    ~DeepStack() override { tally->noteDeleted(); }
    static long descend(int depth) {
        volatile char frame[16 * 1024];
        for (size_t i = 0; i < sizeof frame; i += 512) frame[i] = (char)depth;
        long below = depth > 0 ? descend(depth - 1) : 0;
        return below + frame[0];
    }
    void run() override {
        long r = descend(36);
        std::lock_guard<std::mutex> g(tally->m);
        tally->runs += r >= 0 ? 1 : 0;
    }
    Tally* tally;
};

}  // namespace

TEST_F(ThreadParking, ThreadStacksHoldTheDeepestPaths) {
    Tally tally;
    ASSERT_TRUE((new DeepStack(&tally))->start());
    ASSERT_TRUE(tally.waitDeleted(1));
    std::lock_guard<std::mutex> g(tally.m);
    EXPECT_EQ(tally.runs, 1);
}
