// Waiting for a writer, its reservation and one job with one writer: the
// order of jobs, the rank hints, cancelling, and the state of the writer
// table and the queues afterwards.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "burn/WriterReservation.h"

using queuetest::Arrivals;
using queuetest::Connection;
using queuetest::Gate;
using queuetest::JobServer;
using queuetest::kCdWriter;
using queuetest::Writers;

namespace {

// Default body for Connection::start: it waits for a writer under the connection's writer key and
// runs the server's job callback while that writer is held. Tests that need other options or the
// reader key pass their own lambda instead.
void runJob(JobServer& s) { s.burn().runWithWriter(s.burn().writerKey()); }

// rfind with position 0 can match only at the start of s, so this is a prefix test that does not
// search the rest of the string.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

int countPrefix(const std::vector<std::string>& lines, const std::string& p) {
    int n = 0;
    for (const auto& l : lines) n += startsWith(l, p) ? 1 : 0;
    return n;
}

// Reads status lines of a waiting client until it has seen `polls` rounds
// of them (one round per second of waiting); all lines read.
std::vector<std::string> readPolls(Connection& c, int polls, const std::string& firstStatus) {
    // Lines with another prefix, such as a rank hint, are kept but do not count as a round. The
    // loop returns right after the last counted status line, so anything sent later stays unread.
    // At end of file the result is shorter, and callers must check the count themselves.
    std::vector<std::string> lines;
    int seen = 0;
    while (seen < polls) {
        bool eof = false;
        std::string l = c.readLine(&eof);
        if (eof) break;
        lines.push_back(l);
        if (l.rfind(firstStatus, 0) == 0) seen++;
    }
    return lines;
}

TEST(Reservation, TwoJobsForOneWriterAreServedInOrderWithRankHints) {
    Writers w({{1, "One", kCdWriter}});
    Connection a(1), b(2);
    // The gate keeps a's job on the writer for as long as the test needs it taken, and the arrival
    // list records the order in which the jobs really ran.
    Arrivals order;
    Gate releaseA;
    a.server->job = [&](JobServer&) {
        order.arrive("a");
        releaseA.wait();
    };
    b.server->job = [&](JobServer&) { order.arrive("b"); };
    a.start(runJob);
    // b may start only once a's job is running. Started together, b could join the queue first and
    // the expected order would be a matter of chance.
    ASSERT_TRUE(order.waitFor(1));
    EXPECT_EQ(WriterTable::entry(0).state.load(), WriterSlot::kReserved);
    b.start(runJob);

    // b waits behind a: told its rank once, then shown the writers each round.
    std::vector<std::string> lines = readPolls(b, 3, "199 1 One ");
    ASSERT_FALSE(lines.empty());
    // Ranks count from 0, so rank 1 means one job ahead, here a, whose key stays in the queue
    // while its job runs.
    EXPECT_EQ(lines[0], "HINT rank 1");
    EXPECT_EQ(countPrefix(lines, "HINT rank"), 1);
    // The time at the end of the line changes from round to round, so the comparison stops after
    // its first field.
    ASSERT_EQ(countPrefix(lines, "199 1 One reserved by unknown@unknown 00:"), 3);
    EXPECT_EQ(w.queues().getRankIn(0, b.server->burn().writerKey()), 1);
    // Three rounds of waiting have passed and b's job has still not run: being polled does not let
    // it overtake a.
    EXPECT_EQ(order.list(), std::vector<std::string>({"a"}));

    releaseA.open();
    EXPECT_EQ(a.outcome(), "done");
    EXPECT_EQ(b.outcome(), "done");
    EXPECT_EQ(order.list(), std::vector<std::string>({"a", "b"}));
    // Both jobs have left the queues and the writer is free again.
    EXPECT_EQ(w.queues().getRank(a.server->burn().writerKey()), Queue::kAbsent);
    EXPECT_EQ(w.queues().getRank(b.server->burn().writerKey()), Queue::kAbsent);
    EXPECT_EQ(WriterTable::entry(0).state.load(), WriterSlot::kFree);
}

TEST(Reservation, AWaitingJobTakesWhicheverMatchingWriterIsFreedFirst) {
    Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}});
    Connection a(1), b(2), c(3);
    Arrivals started;
    Gate releaseA, releaseB;
    // -9 is neither a table index nor the -1 that ownedIndex gives a thread without a writer, so a
    // job that never ran cannot pass for one that did. The values are atomic because the jobs
    // store them on other threads.
    std::atomic<int> indexA{-9}, indexB{-9}, indexC{-9};
    a.server->job = [&](JobServer&) {
        // The index is stored before the arrival is announced, so once waitFor returns the test
        // can rely on it.
        indexA = WriterTable::ownedIndex();
        started.arrive("a");
        releaseA.wait();
    };
    b.server->job = [&](JobServer&) {
        indexB = WriterTable::ownedIndex();
        started.arrive("b");
        releaseB.wait();
    };
    c.server->job = [&](JobServer&) {
        indexC = WriterTable::ownedIndex();
        started.arrive("c");
    };
    a.start(runJob);
    // The staggered start fixes who gets which writer. a heads both queues and claims the lower
    // one, 0, leaving queue 1. b then stands behind a in queue 0 but heads queue 1, and so gets
    // writer 1.
    ASSERT_TRUE(started.waitFor(1));
    b.start(runJob);
    ASSERT_TRUE(started.waitFor(2));
    EXPECT_EQ(indexA.load(), 0);
    EXPECT_EQ(indexB.load(), 1);
    c.start(runJob);
    EXPECT_EQ(c.readLine(), "HINT rank 1");
    // c waits in both queues at once, second in each, so whichever writer is freed first can serve
    // it.
    EXPECT_EQ(w.queues().getRankIn(0, c.server->burn().writerKey()), 1);
    EXPECT_EQ(w.queues().getRankIn(1, c.server->burn().writerKey()), 1);
    // The writer with the higher index is freed first on purpose. c moves to the head of queue 1
    // and must finish there while a still holds writer 0; a job tied to the first queue would hang
    // here.
    releaseB.open();
    EXPECT_EQ(b.outcome(), "done");
    EXPECT_EQ(c.outcome(), "done");
    EXPECT_EQ(indexC.load(), 1);
    releaseA.open();
    EXPECT_EQ(a.outcome(), "done");
}

TEST(Reservation, CancelWhileWaitingLeavesTheQueueClean) {
    struct Case {
        const char* what;
        bool reader;      // waits for a copy's source drive
        bool clientGone;  // the client closes instead of cancelling
        const char* expected;
    } cases[] = {
        {"cancel", false, false, "exception: waiting for writer cancelled"},
        {"noop", false, false, "exception: waiting for writer cancelled"},
        {"reader cancel", true, false, "exception: waiting for reader cancelled"},
        {"client gone", false, true, "exception: waiting for writer cancelled"},
    };
    for (const Case& k : cases) {
        // kCdWriter would not do for the reader case: its CD speed is 0, so a request for the
        // medium CD would find no writer and fail before any waiting began.
        SCOPED_TRACE(k.what);
        // A CD-R writer that also reads CDs (its CD speed is set).
        Writers w({{1, "One", {8, 16, 8, 0, 0, 0, 0, 0, 0, 0}}});
        Connection a(1), b(2);
        Gate releaseA;
        Arrivals started;
        a.server->job = [&](JobServer&) {
            started.arrive("a");
            releaseA.wait();
        };
        bool bRan = false;
        b.server->job = [&](JobServer&) { bRan = true; };
        a.start(runJob);
        ASSERT_TRUE(started.waitFor(1));
        // One connection has separate keys for reading and writing, the reader key being negative,
        // so the later queue checks must use the key this case waited under.
        int keyB = k.reader ? b.server->burn().readerKey() : b.server->burn().writerKey();
        b.start([&](JobServer& s) {
            s.options.medium.set(k.reader ? "CD" : "CD-R");
            s.burn().runWithWriter(keyB);
        });
        // Reading the hint first makes sure that b is already queued behind a. A line sent earlier
        // could arrive before there was a wait to cancel.
        EXPECT_EQ(b.readLine(), "HINT rank 1");
        if (k.clientGone) {
            b.closeClient();
        } else {
            // The label picks the line that is sent: only one beginning with noop sends noop, so
            // "reader cancel" sends a plain cancel. Either line ends the wait.
            b.send(std::string(k.what).find("noop") == 0 ? "noop" : "cancel");
        }
        EXPECT_EQ(b.outcome(), k.expected);
        EXPECT_FALSE(bRan);
        // Only an explicit cancel is checked for its reply. A client that has closed cannot read
        // one, and for noop the test looks at the outcome alone.
        if (!k.clientGone && std::string(k.what) != "noop") {
            // Writer status lines may be queued ahead of the reply, so everything up to the first
            // 300 line is read and only the last line compared.
            std::vector<std::string> lines = b.readUntil("300 ");
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "300 cancelled");
        }
        EXPECT_EQ(w.queues().getRank(keyB), Queue::kAbsent);
        // Cancelling b takes out b's key alone. a is still working and must stay at the head, or
        // another job could claim its writer.
        EXPECT_EQ(w.queues().getRankIn(0, a.server->burn().writerKey()), 0);
        releaseA.open();
        EXPECT_EQ(a.outcome(), "done");
        EXPECT_EQ(w.queues().getRank(a.server->burn().writerKey()), Queue::kAbsent);
    }
}

TEST(Reservation, AnOfflineWaitNeitherListensNorShowsTheWriters) {
    Writers w({{1, "One", kCdWriter}});
    Connection a(1), b(2);
    Gate releaseA;
    Arrivals started;
    a.server->job = [&](JobServer&) {
        started.arrive("a");
        releaseA.wait();
    };
    b.server->job = [&](JobServer&) { started.arrive("b"); };
    b.server->options.burnOffline = 1;
    a.start(runJob);
    ASSERT_TRUE(started.waitFor(1));
    b.start(runJob);
    b.send("cancel");  // not read while offline
    // Wait until b has been in the queue for a while.
    for (int i = 0; i < 200 && w.queues().getRank(b.server->burn().writerKey()) != 1; i++) usleep(10000);
    ASSERT_EQ(w.queues().getRank(b.server->burn().writerKey()), 1);
    releaseA.open();
    EXPECT_EQ(a.outcome(), "done");
    // b finishes normally although a cancel was sent during its wait; online, the same line would
    // have ended it with an exception.
    EXPECT_EQ(b.outcome(), "done");
    EXPECT_EQ(started.list(), std::vector<std::string>({"a", "b"}));
    // Only the rank hint; no writer status, and the cancel was never read.
    EXPECT_EQ(b.readLine(), "HINT rank 1");
    bool eof = false;
    std::string more = b.readLine(&eof, 0);
    EXPECT_TRUE(eof) << more;
}

TEST(Reservation, ReservesTheEntryForTheJobThreadAndItsTime) {
    // waitForCD counts in minutes: 10 must put the end of the reservation 600 seconds after its
    // start, and 0 must make it end at once.
    for (int minutes : {10, 0}) {
        SCOPED_TRACE(minutes);
        Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}}, {{"waitForCD", std::to_string(minutes)}});
        Connection a(1);
        // A line left in the entry by an earlier holder must not reach the next job. Reserving has
        // to clear it, which the final 0 in inJob confirms.
        WriterTable::entry(0).setPendingLine("W1 left over");
        std::string inJob;
        std::string elsewhere;
        // The moment of reservation lies somewhere between before and after, so reservedUntil is
        // checked against both bounds plus the minutes rather than one exact second.
        time_t before = time(nullptr);
        a.server->job = [&](JobServer& s) {
            // The four figures say that the slot is entry 0, that its state prints as 1, that its
            // owner is this server, and that no line is pending.
            WriterSlot& slot = s.burn().currentWriterSlot();
            inJob = std::to_string(&slot == &WriterTable::entry(0)) + " " + std::to_string(slot.state.load()) + " " +
                    std::to_string(slot.owner.load() == &s) + " " + std::to_string(slot.hasPendingLine());
            // The current writer is looked up by thread, not by server: the same call on the same
            // job object fails from a second thread. The join below must come before elsewhere is
            // read.
            std::thread other([&] {
                try {
                    s.burn().currentWriterSlot();
                    elsewhere = "found";
                } catch (Exception* raw) {
                    ExceptionPtr e(raw);
                    elsewhere = e->getMessage();
                }
            });
            other.join();
            s.burn().sendWriterStatus();
        };
        a.start(runJob);
        EXPECT_EQ(a.outcome(), "done");
        time_t after = time(nullptr);
        EXPECT_EQ(inJob, "1 1 1 0");
        EXPECT_EQ(elsewhere, "Internal error: Has no writer");
        time_t until = WriterTable::entry(0).reservedUntil.load();
        EXPECT_GE(until, before + minutes * 60);
        EXPECT_LE(until, after + minutes * 60);
        std::vector<std::string> lines = a.readUntil("199 2 ");
        ASSERT_EQ(lines.size(), 2u);
        // With 0 minutes the clock reads exactly zero. With 10 the seconds depend on how fast the
        // test runs, so only the start of the time is compared.
        if (minutes == 0)
            EXPECT_EQ(lines[0], "199 1 One reserved by unknown@unknown 00:00:00");
        else
            EXPECT_TRUE(startsWith(lines[0], "199 1 One reserved by unknown@unknown 00:")) << lines[0];
        EXPECT_EQ(lines[1], "199 2 Two free");
    }
}

TEST(Reservation, AFailedJobFreesItsWriterAndLeavesTheQueues) {
    Writers w({{1, "One", kCdWriter}});
    Connection a(1), b(2);
    // The job fails without freeing the writer itself.
    a.server->job = [](JobServer&) { throw new Exception("tool failed"); };
    a.start(runJob);
    EXPECT_EQ(a.outcome(), "exception: tool failed");
    // The exception passes through runWithWriter, which must still free the entry and take the key
    // out of the queues on its way.
    EXPECT_EQ(WriterTable::entry(0).state.load(), WriterSlot::kFree);
    EXPECT_EQ(w.queues().getRank(a.server->burn().writerKey()), Queue::kAbsent);
    // The next job gets the writer at once.
    bool ran = false;
    b.server->job = [&](JobServer&) { ran = true; };
    b.start(runJob);
    EXPECT_EQ(b.outcome(), "done");
    EXPECT_TRUE(ran);
}

TEST(Reservation, ARequestNoWriterCanServeFailsAtOnce) {
    Writers w({{1, "One", kCdWriter}});
    Connection a(1);
    a.start([](JobServer& s) {
        s.options.medium.set("DVD+R");
        s.options.speed = 4;
        s.burn().runWithWriter(s.burn().writerKey());
    });
    EXPECT_EQ(a.outcome(), "exception: No 4x DVD+R writer available!");
    // The medium goes back to one the writer can take, leaving the unknown name as the only reason
    // for this failure.
    a.start([](JobServer& s) {
        s.options.medium.set("CD-R");
        s.options.writer.set("7 Nowhere");
        s.burn().runWithWriter(s.burn().writerKey());
    });
    EXPECT_EQ(a.outcome(), "exception: Writer \"7 Nowhere\" not available!");
    // Neither failed request may leave its key behind, since a key at the head of a queue would
    // block the jobs after it.
    EXPECT_EQ(w.queues().getRank(a.server->burn().writerKey()), Queue::kAbsent);
}

TEST(Reservation, LinesForAWriterReachOnlyThatConnectionsJob) {
    Writers w({{1, "One", kCdWriter}});
    Connection a(1), b(2);
    Gate go;
    Arrivals started;
    std::atomic<bool> heardCancel{false};
    a.server->options.protocol = 6;
    a.server->job = [&](JobServer& s) {
        started.arrive("a");
        // The gate holds the job back until both pending-line checks are done; wasCancelled would
        // otherwise take the line before the test could see it.
        go.wait();
        heardCancel = s.wasCancelled(0);
    };
    a.start(runJob);
    ASSERT_TRUE(started.waitFor(1));
    // b does not own writer 0, so its line is dropped without a trace in the entry. The same text
    // from a, the owner, is kept for a's job to read.
    b.server->handLineToWriter(0, "W1 cancel");
    EXPECT_FALSE(WriterTable::entry(0).hasPendingLine());
    a.server->handLineToWriter(0, "W1 cancel");
    EXPECT_TRUE(WriterTable::entry(0).hasPendingLine());
    go.open();
    EXPECT_EQ(a.outcome(), "done");
    EXPECT_TRUE(heardCancel.load());
    EXPECT_EQ(a.readLine(), "300 cancelled");
}

}  // namespace

namespace {

TEST(Reservation, AReaderHandedOnIsNoLongerTheThreadsWriter) {
    // A request for CD matches entry 0 only, as kCdWriter has a CD speed of 0. The job therefore
    // starts out owning the reader, and entry 1 stays free for the second step.
    Writers w({{1, "Reader", {8, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {2, "Writer", kCdWriter}});
    Connection a(1);
    std::string seen;
    a.server->job = [&](JobServer& s) {
        WriterSlot& reader = s.burn().currentWriterSlot();
        // disown ends the thread's claim but leaves the state alone, so the reader stays reserved
        // for whoever it is handed to. That is the 1 at the end of the expected text.
        reader.disown();
        try {
            s.burn().currentWriterSlot();
            seen = "still owned";
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            seen = e->getMessage();
        }
        seen += " " + std::to_string(reader.state.load());
        reader.state.store(WriterSlot::kFree);
        // The thread now owns a writer again; the end of the job frees it.
        WriterTable::entry(1).takeForCaller(&s, "x@y");
        WriterTable::entry(1).state.store(WriterSlot::kReserved);
    };
    a.start([&](JobServer& s) {
        // A copy reserves its source drive first and hands it on, so that
        // the writer it reserves next is the only one it owns.
        s.options.medium.set("CD");
        s.burn().runWithWriter(s.burn().readerKey());
    });
    EXPECT_EQ(a.outcome(), "done");
    EXPECT_EQ(seen, "Internal error: Has no writer 1");
    // Entry 1 was taken inside the job and not by runWithWriter, yet it is free again: the
    // clean-up covers the writer the thread owns at the end.
    EXPECT_EQ(WriterTable::entry(1).state.load(), WriterSlot::kFree);
    EXPECT_EQ(w.queues().getRank(a.server->burn().readerKey()), Queue::kAbsent);
}

TEST(Reservation, AKeyThatWaitsNowhereEndsItsWait) {
    for (int offline : {0, 1}) {
        SCOPED_TRACE(offline);
        Writers w({{1, "One", kCdWriter}});
        Connection a(1);
        // Key 4242 is never added, so it can never reach the head. A wait that did not notice this
        // would go on forever, online or offline; it must report itself as cancelled and log the
        // key.
        Queue empty(10);
        bool cancelled = false;
        a.start([&](JobServer& s) {
            s.options.burnOffline = offline;
            cancelled = s.burn().waitForService(empty, 0, 4242);
        });
        EXPECT_EQ(a.outcome(), "done");
        EXPECT_TRUE(cancelled);
        EXPECT_NE(w.logText().find("key 4242 waits in no queue"), std::string::npos);
    }
}

}  // namespace

namespace {

// However the scope of a reservation ends, the writer is free, the thread
// owns nothing and the key has left the queues; a writer handed on (a
// copy's reader) is freed too.
TEST(Reservation, TheReservationGivesEverythingBackAtTheEndOfItsScope) {
    struct Case {
        const char* name;
        bool throws;
        bool handOn;
    };
    for (const Case& k : {Case{"scope left normally", false, false}, Case{"scope left by an exception", true, false},
                          Case{"writer handed on", false, true}}) {
        SCOPED_TRACE(k.name);
        Writers w({{1, "One", kCdWriter}});
        Connection a(1);
        int key = 0;
        // Both start values differ from the expected ones, so a body that stops early fails the
        // test: -1 is not the reserved state, and 0 would mean the thread still owns entry 0.
        int reservedState = -1;
        int ownedAfter = 0;
        a.start([&](JobServer& s) {
            BurnJob& job = s.burn();
            key = job.writerKey();
            try {
                // The reservation is built before the key joins the queues, so its end also covers
                // an exception from joining. Joining must in turn precede reserve, because a key
                // that waits in no queue has its wait ended as cancelled.
                WriterReservation writer(job, key);
                job.enqueueForOptions(key);
                writer.reserve();
                reservedState = WriterTable::entry(writer.entry()).state.load();
                // After this the thread no longer owns the entry, so looking up the thread's
                // writer would not find it. The reservation has to free it by the entry it
                // reserved.
                if (k.handOn) WriterTable::entry(writer.entry()).disown();
                if (k.throws) throw new Exception("failed on the writer");
            } catch (Exception* raw) {
                ExceptionPtr e(raw);
            }
            // Ownership belongs to the thread, so it must be read here on the job's thread. By now
            // the reservation has ended in each case, as unwinding destroys it before the handler
            // runs.
            ownedAfter = WriterTable::ownedIndex();
        });
        EXPECT_EQ(a.outcome(), "done");
        EXPECT_EQ(reservedState, WriterSlot::kReserved);
        EXPECT_EQ(ownedAfter, -1);
        EXPECT_EQ(WriterTable::entry(0).state.load(), WriterSlot::kFree);
        EXPECT_EQ(w.queues().getRank(key), Queue::kAbsent);
    }
}

}  // namespace
