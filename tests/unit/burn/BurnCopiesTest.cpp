// The copies of a burnSession: how many writers work at once, the workers'
// keys and lines, and the copy counters they share.
#include <gtest/gtest.h>

#include <set>

#include "QueueTestSupport.h"

using queuetest::Arrivals;
using queuetest::Connection;
using queuetest::JobServer;
using queuetest::kCdWriter;
using queuetest::Writers;

namespace {

// The copy loop of a writer's job: takes copies while any are left, each
// counted under the copies lock, and reports each one.
void burnCopiesHere(JobServer& s) {
    for (;;) {
        int made;
        {
            std::lock_guard<std::mutex> guard(s.burn().copiesLock);
            if (s.burn().copiesToDo <= 0) return;
            s.burn().copiesToDo--;
            made = ++s.burn().copiesMade;
        }
        s.sendStatus(101, String::tmp->append("cdrecord success (copy ")->append(made)->append(")"), 2);
    }
}

TEST(BurnCopies, SeveralWorkersOfOneConnectionBurnAtOnce) {
    Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}, {3, "Three", {0, 0, 0, 0, 0, 0, 8, 0, 0, 0}}});
    Connection c(3);
    std::unique_ptr<Session> session(queuetest::filledSession(w.dir(), c.server.get()));
    c.server->session = session.get();
    c.server->options.protocol = 6;
    c.server->options.copies = 5;
    Arrivals inside;
    std::mutex seenLock;
    std::set<int> entries;
    std::set<std::thread::id> threads;
    std::atomic<bool> bothInside{false};
    c.server->job = [&](JobServer& s) {
        {
            std::lock_guard<std::mutex> guard(seenLock);
            entries.insert(WriterTable::ownedIndex());
            threads.insert(std::this_thread::get_id());
        }
        inside.arrive("worker");
        // Each worker holds its writer until the other has one too: they
        // must be working at the same time.
        if (inside.waitFor(2)) bothInside = true;
        burnCopiesHere(s);
    };
    c.start([](JobServer& s) {
        s.openCommands = 1;  // one command open: the burnSession
        s.burn().burnCopies();
    });
    std::vector<std::string> lines = c.readUntil("OK ");
    EXPECT_EQ(c.outcome(), "done");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    EXPECT_TRUE(bothInside.load());
    EXPECT_EQ(entries, std::set<int>({0, 1}));  // the DVD writer cannot write CD-R
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(c.server->burn().copiesMade, 5);
    EXPECT_EQ(c.server->burn().copiesToDo, 0);
    // Every copy was reported once, each line named by its writer.
    std::set<std::string> copies;
    for (const auto& l : lines) {
        if (l.find(" 101 ") == std::string::npos) continue;
        EXPECT_TRUE(l.rfind("W1 101 ", 0) == 0 || l.rfind("W2 101 ", 0) == 0) << l;
        copies.insert(l.substr(3));
    }
    EXPECT_EQ(copies.size(), 5u);
    EXPECT_EQ(copies.count("101 cdrecord success (copy 5)"), 1u);
    // The workers waited under their own keys and are gone from the queues.
    std::string log = w.logText();
    EXPECT_NE(log.find("worker 300 ready"), std::string::npos);
    EXPECT_NE(log.find("worker 301 ready"), std::string::npos);
    EXPECT_EQ(w.queues().getRank(300), Queue::kAbsent);
    EXPECT_EQ(w.queues().getRank(301), Queue::kAbsent);
    EXPECT_EQ(c.server->burn().workerCount.load(), 0);
    c.server->session = nullptr;
}

TEST(BurnCopies, AFailingWorkerDoesNotStopTheOthers) {
    Writers w({{1, "One", kCdWriter}, {2, "Two", kCdWriter}});
    Connection c(4);
    std::unique_ptr<Session> session(queuetest::filledSession(w.dir(), c.server.get()));
    c.server->session = session.get();
    c.server->options.copies = 2;
    Arrivals inside;
    c.server->job = [&](JobServer& s) {
        inside.arrive("worker");
        inside.waitFor(2);
        if (WriterTable::ownedIndex() == 0) throw new Exception("Cannot write this medium");
        burnCopiesHere(s);
    };
    c.start([](JobServer& s) {
        s.openCommands = 1;  // one command open: the burnSession
        s.burn().burnCopies();
    });
    EXPECT_EQ(c.readUntil("OK ").back(), "OK cdrecord success");
    EXPECT_EQ(c.outcome(), "done");
    // Either worker may have claimed writer 0 first.
    std::string log = w.logText();
    EXPECT_NE(log.find("worker 400: Cannot write this medium") == std::string::npos,
              log.find("worker 401: Cannot write this medium") == std::string::npos);
    EXPECT_NE(log.find("worker 400 ready"), std::string::npos);
    EXPECT_NE(log.find("worker 401 ready"), std::string::npos);
    EXPECT_EQ(WriterTable::entry(0).state.load(), WriterSlot::kFree);
    EXPECT_EQ(WriterTable::entry(1).state.load(), WriterSlot::kFree);
    EXPECT_GE(c.server->burn().copiesMade, 1);
    c.server->session = nullptr;
}

TEST(BurnCopies, OneWriterOrOneCopyRunsInTheCommandThread) {
    struct Case {
        int writers;
        int copies;
    } cases[] = {{1, 3}, {2, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.writers) + " writers, copies " + std::to_string(k.copies));
        std::vector<queuetest::WriterSpec> specs;
        for (int i = 0; i < k.writers; i++) specs.push_back({i + 1, "W" + std::to_string(i + 1), kCdWriter});
        Writers w(specs);
        Connection c(5);
        std::unique_ptr<Session> session(queuetest::filledSession(w.dir(), c.server.get()));
        c.server->session = session.get();
        c.server->options.copies = k.copies;
        std::thread::id jobThread;
        std::thread::id commandThread = c.server->commandThread;
        c.server->job = [&](JobServer& s) {
            jobThread = std::this_thread::get_id();
            burnCopiesHere(s);
        };
        c.start([](JobServer& s) {
            s.openCommands = 1;  // one command open: the burnSession
            s.burn().burnCopies();
        });
        EXPECT_EQ(c.readUntil("OK ").back(), "OK cdrecord success");
        EXPECT_EQ(c.outcome(), "done");
        EXPECT_EQ(jobThread, commandThread);
        EXPECT_EQ(c.server->burn().copiesMade, k.copies);
        EXPECT_EQ(w.queues().getRank(500), Queue::kAbsent);
        c.server->session = nullptr;
    }
}

TEST(BurnCopies, AnEmptySessionIsRefused) {
    Writers w({{1, "One", kCdWriter}});
    Connection c(6);
    c.start([](JobServer& s) {
        s.openCommands = 1;  // one command open: the burnSession
        s.burn().burnCopies();
    });
    EXPECT_EQ(c.outcome(), "exception: empty session");
    EXPECT_EQ(WriterTable::entry(0).state.load(), WriterSlot::kFree);
}

}  // namespace
