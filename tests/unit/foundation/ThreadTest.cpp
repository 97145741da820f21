/*
 * Runs Thread subclasses that report to a Report owned by the test. Worker fills in the Report
 * from run(), and both subclasses mark it deleted from their destructors, under the Report's
 * mutex. A test can therefore wait for the deletion and read the results without touching an
 * object that may be gone. The thread count and the main Thread are shared by the whole process,
 * so the tests wait for leftovers of earlier ones and put the main number back.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include "TestSupport.h"
#include "foundation/Exception.h"
#include "foundation/Thread.h"

namespace {

struct Report {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    bool deleted = false;
    bool currentWasSelf = false;
    int number = 0;
};

class Worker : public Thread {
public:
    explicit Worker(Report* r) : report(r) {}
    ~Worker() override {
        // The lock is held through notify_all(), so a waiter cannot return, and its test cannot
        // destroy the Report, while the condition variable is still in use.
        std::lock_guard<std::mutex> g(report->m);
        report->deleted = true;
        report->cv.notify_all();
    }
    void run() override {
        std::lock_guard<std::mutex> g(report->m);
        report->ran = true;
        report->currentWasSelf = Thread::currentThread() == this;
        report->number = getNumber();
    }
    Report* report;
};

bool waitDeleted(Report& r) {
    std::unique_lock<std::mutex> lock(r.m);
    // The predicate also covers a deletion that came before the wait. After 30 seconds the result
    // is false, so a stuck thread fails the test instead of hanging it.
    return r.cv.wait_for(lock, std::chrono::seconds(30), [&] { return r.deleted; });
}

}  // namespace

TEST(Thread, MainThreadExistsBeforeMainWithTheProcessId) {
    Thread* main = Thread::currentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main, Thread::getMainThread());
    EXPECT_EQ(main->getNumber(), (int)getpid());
    EXPECT_GE(Thread::getCount(), 1);
}

TEST(Thread, StartedThreadRunsNumberedAndDeletesItself) {
    int countBefore = Thread::getCount();
    Report a, b;
    auto* first = new Worker(&a);
    auto* second = new Worker(&b);
    // Construction alone counts: neither thread has been started yet.
    EXPECT_EQ(Thread::getCount(), countBefore + 2);
    // Read before start(), because a started thread may delete its object at any moment.
    int firstNumber = first->getNumber();
    EXPECT_EQ(second->getNumber(), firstNumber + 1);  // numbers are handed out in order
    EXPECT_TRUE(first->start());
    EXPECT_TRUE(second->start());
    ASSERT_TRUE(waitDeleted(a));
    ASSERT_TRUE(waitDeleted(b));
    EXPECT_TRUE(a.ran && b.ran);
    EXPECT_TRUE(a.currentWasSelf);
    EXPECT_EQ(a.number, firstNumber);
    // The Worker part tells of its deletion just before the Thread part
    // counts it (and a Thread of an earlier test may have been finishing).
    for (int i = 0; i < 1000 && Thread::getCount() > countBefore; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(Thread::getCount(), countBefore);
}

namespace {

class Failing : public Thread {
public:
    explicit Failing(Report* r) : report(r) {}
    ~Failing() override {
        std::lock_guard<std::mutex> g(report->m);
        report->deleted = true;
        report->cv.notify_all();
    }
    void run() override { throw new Exception("worker gave up"); }
    Report* report;
};

}  // namespace

TEST(Thread, EscapedExceptionIsLoggedAndTheThreadStillDeletesItself) {
    testsupport::ProcessLogCapture capture;
    Report r;
    ASSERT_TRUE((new Failing(&r))->start());
    ASSERT_TRUE(waitDeleted(r));
    // Read after the deletion, so this relies on the message being logged before the object goes.
    EXPECT_NE(capture.text().find(" L1 Exception: worker gave up\n"), std::string::npos) << capture.text();
}

TEST(Thread, ForeignThreadsHaveNoThreadObject) {
    // Starts non-null, so a null afterwards must come from the assignment inside the foreign
    // thread.
    Thread* seen = reinterpret_cast<Thread*>(1);
    std::thread t([&] { seen = Thread::currentThread(); });
    t.join();
    EXPECT_EQ(seen, nullptr);
}

TEST(Thread, RenumberMainAfterFork) {
    // Threads of earlier tests may still be finishing their own deletion.
    for (int i = 0; i < 1000 && Thread::getCount() != 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Thread::getCount(), 1) << "other Thread objects alive";
    Thread* before = Thread::getMainThread();
    Thread::renumberMain(getpid());  // same number: nothing changes
    EXPECT_EQ(Thread::getMainThread(), before);

    pid_t other = getpid() + 100000;
    Thread::renumberMain(other);
    Thread* renumbered = Thread::currentThread();
    ASSERT_NE(renumbered, nullptr);
    EXPECT_EQ(renumbered, Thread::getMainThread());
    EXPECT_EQ(renumbered->getNumber(), (int)other);
    EXPECT_EQ(Thread::getCount(), 1);

    Report r;
    auto* w = new Worker(&r);
    EXPECT_EQ(w->getNumber(), (int)other + 1);  // numbering goes on from the new id
    // It was not started, so the test has to delete it. The destructor still writes to r, which
    // must be alive here.
    delete w;
    Thread::renumberMain(getpid());  // restore for the other tests
    EXPECT_EQ(Thread::currentThread()->getNumber(), (int)getpid());
}
