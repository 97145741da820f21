// The batched send path gives the client the very bytes that sendStatus and
// a direct socket write give, one piece after the other, for every kind of
// caller: the command thread, a worker of a multi-writer burn, the writer
// part of protocol 5, a worker of an old client, an offline connection.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "CdBurnTestSupport.h"
#include "burn/LineBatch.h"

using cdburntest::CdRig;
using cdburntest::Client;

namespace {

struct Caller {
    const char* name;
    int protocol;
    int workerCount;
    bool ownsWriter;
    bool workerThread;
    bool offline;
};

// Two status lines (one with a second line that must be cut off), a sector
// line and its bytes, as one piece after the other or as one batch.
void sendPieces(ServerPro& s, bool batched) {
    const std::string sector(2048, 's');
    const char marker[] = "4097 file\nnot sent";
    if (batched) {
        LineBatch batch(s, s.options.protocol);
        batch.status(702, marker, sizeof marker - 1, 10);
        batch.numberedStatus(701, "sector ", 1234567890123LL);
        batch.raw(sector.data(), sector.size());
        batch.status(199, "writer 1 free", 13, 10);
        ASSERT_TRUE(batch.flush());
        ASSERT_TRUE(batch.flush()) << "an empty batch is no failure";
    } else {
        s.sendStatus(702, String::tmp->append(marker), 10);
        s.sendStatus(701, String::tmp->append("sector ")->append(1234567890123LL), 10);
        {
            std::lock_guard<std::mutex> g(s.sendLock);
            ASSERT_EQ(s.socket->write(sector.data(), 2048), 2048);
        }
        s.sendStatus(199, String::tmp->append("writer 1 free"), 10);
    }
}

std::string received(const Caller& c, bool batched) {
    CdRig rig;
    Client client;
    ServerPro& s = *client.server;
    s.options.protocol = c.protocol;
    // The workers of a running job decide the writer prefix.
    std::unique_ptr<BurnJob> job = s.newJob();
    job->workerCount = c.workerCount;
    s.activeJob = job.get();
    s.offline = c.offline ? 1 : 0;
    auto work = [&] {
        if (c.ownsWriter) client.reserveWriter();
        sendPieces(s, batched);
        if (c.ownsWriter) WriterTable::resetAll();
    };
    if (c.workerThread) {
        std::thread t(work);
        t.join();
    } else {
        work();
    }
    std::string out = client.all();
    s.activeJob = nullptr;
    return out;
}

}  // namespace

TEST(LineBatchTest, SendsWhatTheLineByLinePathSends) {
    const Caller callers[] = {
        {"command thread", 6, 0, false, false, false},
        {"protocol 5 with a writer", 5, 1, true, false, false},
        {"worker of a multi-writer burn", 6, 2, true, true, false},
        {"worker of an old client", 5, 2, true, true, false},
        {"offline connection", 6, 0, false, false, true},
    };
    for (const Caller& c : callers) {
        std::string one = received(c, false);
        std::string batch = received(c, true);
        EXPECT_EQ(batch, one) << c.name;
    }
    // The byte stream itself, for the plain and the prefixed form.
    const std::string sector(2048, 's');
    EXPECT_EQ(received(callers[0], true), "702 4097 file\n701 sector 1234567890123\n" + sector + "199 writer 1 free\n");
    EXPECT_EQ(received(callers[2], true),
              "W1 702 4097 file\nW1 701 sector 1234567890123\n" + sector + "W1 199 writer 1 free\n");
    EXPECT_EQ(received(callers[1], true),
              "702 W0 4097 file\n701 W0 sector 1234567890123\n" + sector + "199 W0 writer 1 free\n");
    EXPECT_EQ(received(callers[3], true), sector) << "lines of a worker of an old client are dropped";
}

TEST(LineBatchTest, ConnectionThatTakesLessIsReported) {
    CdRig rig;
    Client client;
    ServerPro& s = *client.server;
    client.all();  // the client end stops reading and is shut for writing
    ::shutdown(s.socket->getFd(), SHUT_WR);
    LineBatch batch(s, s.options.protocol);
    batch.numberedStatus(701, "sector ", 1);
    batch.raw(std::string(2048, 'x').data(), 2048);
    EXPECT_FALSE(batch.flush());
    EXPECT_EQ(batch.size(), 0u);
}
