// The listener that burn jobs call while they wait (wasCancelled).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProtocolTestSupport.h"
#include "burn/BurnJob.h"
#include "protocol/ServerPro.h"

namespace {

using prototest::ClientLink;
using prototest::ScratchConfig;

// "blank" stands in for a job: it waits in wasCancelled until that says to
// stop, then reports the options the answers changed.
class WaitingJob : public ServerPro {
public:
    using ServerPro::ServerPro;

protected:
    // Replaces the real command with a wait, so the tests can send lines while a job is running
    // and see what each one did.
    void blank() override {
        std::unique_ptr<BurnJob> job = newJob();
        runJob(*job, [this](BurnJob& j) {
            sendMessage("HINT", "waiting");
            int rounds = 0;
            // The count of rounds bounds the wait: if no line stops the job, it still replies and
            // the test fails on the text instead of hanging.
            while (!wasCancelled(10) && ++rounds < 50) {
            }
            // The values come from the job, not from the session, so they show what the lines read
            // inside wasCancelled changed. linePending tells whether a line was read but left for
            // the command loop.
            replyOk("stopped key=%s empty=%d cancelAll=%d pending=%d", j.options.acceptKey.c_str(),
                    j.options.rejectEmptyCD, j.cancelAll ? 1 : 0, linePending);
        });
    }
};

ClientLink::Factory job() {
    return [](Socket* s) -> Server* { return new WaitingJob(s); };
}

// The session rejects empty discs before the job starts, so empty=0 in the reply can only come
// from the setAcceptEmptyCD line read during the wait. The plain cancel also sets cancelAll.
TEST(Listener, AnswersChangeOptionsAndCancelEndsTheWait) {
    ScratchConfig config;
    ClientLink link(job());
    link.greeting();
    EXPECT_EQ(link.command("setRejectEmptyCD"), "OK ");
    link.send("blank");
    EXPECT_EQ(link.readLine(), "HINT waiting");
    // Forty digits are sent and the reply shows the first 32: a longer key is cut, not refused.
    link.send("setAcceptKey2 0123456789012345678901234567890123456789");
    link.send("setAcceptEmptyCD");
    link.send("cancel");
    EXPECT_EQ(link.reply(), "OK stopped key=01234567890123456789012345678901 empty=0 cancelAll=1 pending=0");
    EXPECT_EQ(link.command("quit"), "OK ");
    // Joins the session's thread, so nothing more is logged by it when the log is read.
    link.finish();
    std::string log = config.logText();
    EXPECT_NE(log.find("Server::wasCancelled: setAcceptKey2"), std::string::npos);
    EXPECT_EQ(log.find("0123456789012345678901234567890123"), std::string::npos) << "the key is not logged";
}

TEST(Listener, NoopEndsTheWaitAndIsAnsweredAfterTheJob) {
    ScratchConfig config;
    ClientLink link(job());
    link.greeting();
    link.send("blank");
    EXPECT_EQ(link.readLine(), "HINT waiting");
    link.send("noop");
    // pending=1 means that the noop stopped the wait without being used up; the command loop then
    // answers it as an ordinary command, which gives the second reply.
    EXPECT_EQ(link.reply(), "OK stopped key= empty=0 cancelAll=0 pending=1");
    EXPECT_EQ(link.reply(), "OK ") << "the noop read by the job gets its reply afterwards";
    // A cancel with more on its line stops the job but not all writers.
    link.send("blank");
    EXPECT_EQ(link.readLine(), "HINT waiting");
    link.send("Cancel now");
    // The line is used up this time (pending=0), so no further reply follows it, and the capital
    // letter does not keep it from being taken as a cancel.
    EXPECT_EQ(link.reply(), "OK stopped key= empty=0 cancelAll=0 pending=0");
    EXPECT_EQ(link.command("quit"), "OK ");
}

TEST(Listener, SetBurnOfflineSilencesTheConnection) {
    ScratchConfig config;
    ClientLink link(job());
    link.greeting();
    link.send("blank");
    EXPECT_EQ(link.readLine(), "HINT waiting");
    link.send("setBurnOffline");
    link.send("cancel");
    link.send("noop");
    link.send("quit");
    // The job's reply and those to noop and quit would all be waiting here as lines, and any one
    // of them would make atEnd false. The quit is still obeyed, or joining the thread would never
    // return.
    EXPECT_TRUE(link.atEnd()) << "nothing more is sent once the burn went offline";
    EXPECT_EQ(link.server->options.burnOffline, 1);
}

TEST(Listener, ClientThatGoesAwayEndsTheWait) {
    ScratchConfig config;
    ClientLink link(job());
    link.greeting();
    link.send("blank");
    EXPECT_EQ(link.readLine(), "HINT waiting");
    // No cancel and no quit is sent: the closed connection alone has to end both the job's wait
    // and the session, otherwise finish would block.
    link.closeClient();
    link.finish();
    EXPECT_EQ(link.server->endOfSession, 1);
}

}  // namespace

namespace {

// A connection driving two writers: worker threads own entry 2 (writer W3);
// lines for a writer are collected instead of being handed to a worker.
class TwoWriterJob : public ServerPro {
public:
    using ServerPro::ServerPro;
    std::vector<std::pair<int, std::string>> handed;
    std::thread::id workerThread;

protected:
    // Tells the callers apart by thread: 2 for the worker, -1 for the command thread. Entries
    // count from 0 and the names on the wire from 1, so entry 2 speaks as W3.
    int ownWriterEntry() override { return std::this_thread::get_id() == workerThread ? 2 : -1; }
    void handLineToWriter(int entry, const char* text) override { handed.emplace_back(entry, text); }
    void blank() override {
        std::unique_ptr<BurnJob> job = newJob();
        runJob(*job, [this](BurnJob& j) { twoWriters(j); });
    }
    void twoWriters(BurnJob& j) {
        j.workerCount = 2;
        std::thread worker([this] {
            sendMessage("HINT", "percentDone 50");
            // A worker never reads the socket.
            sendMessage("HINT", "worker listens: %d", wasCancelled(0) ? 1 : 0);
        });
        workerThread = worker.get_id();
        // Waiting for the worker here fixes the order of the messages: both W3 lines are sent
        // before the one from the command thread.
        worker.join();
        sendMessage("HINT", "from the command thread");
        // Has no limit of rounds, so the test must send a line that counts as a cancel.
        while (!wasCancelled(10)) {
        }
        j.workerCount = 0;
        replyOk("handed %zu", handed.size());
    }
};

TEST(Listener, LinesForWritersAreRoutedAndWorkerMessagesNamedByWriter) {
    prototest::ScratchConfig config;
    TwoWriterJob* job = nullptr;
    // The factory also keeps a plain pointer to the session. It is set when the constructor
    // returns, since that waits for the factory, and link remains the owner.
    ClientLink link([&job](Socket* s) -> Server* { return job = new TwoWriterJob(s); });
    link.greeting();
    EXPECT_EQ(link.command("setProtocol 6"), "OK ");
    link.send("blank");
    EXPECT_EQ(link.readLine(), "W3 HINT percentDone 50");
    EXPECT_EQ(link.readLine(), "W3 HINT worker listens: 0");
    EXPECT_EQ(link.readLine(), "HINT from the command thread");
    link.send("W3 setAcceptKey2 secret-key");
    link.send("W21 cancel");  // no such writer: read as a cancel of the caller's own
    // Only the W3 line was handed over; the W21 line ended the wait instead of being collected.
    EXPECT_EQ(link.reply(), "OK handed 1");
    ASSERT_EQ(job->handed.size(), 1u);
    EXPECT_EQ(job->handed[0].first, 2);
    // The writer gets the line whole, with its W3 prefix still on it.
    EXPECT_EQ(job->handed[0].second, "W3 setAcceptKey2 secret-key");
    EXPECT_EQ(link.command("quit"), "OK ");
}

}  // namespace
