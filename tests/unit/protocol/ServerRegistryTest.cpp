// The command session's side of the job registry: a job of the session is
// registered with its kind and owner, keeps the lines the client is shown,
// ends with the reply the client got, and a cancel through the registry
// reaches the job's wait as the client's "cancel" does.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "burn/JobRegistry.h"
#include "foundation/Exception.h"
#include "protocol/ServerPro.h"

namespace {

using prototest::ClientLink;
using prototest::ScratchConfig;

// A session whose "blank" runs a stand-in job command as a registry job.
class RegistryProbe : public ServerPro {
public:
    RegistryProbe(Socket* s, std::function<void(BurnJob&)> step) : ServerPro(s), step(std::move(step)) {}

protected:
    void blank() override {
        std::unique_ptr<BurnJob> job = newJob();
        runJob(*job, step, "blank");
    }
    std::function<void(BurnJob&)> step;
};

struct Registered {
    std::promise<std::string> id;
    std::future<std::string> future = id.get_future();
};

ClientLink::Factory probe(std::function<void(BurnJob&)> step, Registered* registered = nullptr) {
    return [step, registered](Socket* s) -> Server* {
        auto* server = new RegistryProbe(s, step);
        if (registered != nullptr)
            server->onJobRegistered = [registered](const std::string& id) { registered->id.set_value(id); };
        return server;
    };
}

std::vector<std::string> messageTexts(const JobRecord& job) {
    std::vector<std::string> out;
    for (const JobEvent& ev : job.events)
        if (ev.type == "message") out.push_back(ev.kind + " " + ev.text);
    return out;
}

// The registry's record once the job has ended: the reply reaches the
// client a moment before the job's command returns.
JobRecord ended(const std::string& id) {
    std::vector<JobEvent> events;
    bool done = false;
    for (int i = 0; i < 50 && !done; i++) JobRegistry::instance().eventsAfter(id, ~0ull >> 1, 100, events, done);
    std::optional<JobRecord> job = JobRegistry::instance().find(id);
    return job ? *job : JobRecord{};
}

// The one job of the registry, once it has ended.
JobRecord onlyJob() {
    std::vector<JobRecord> jobs = JobRegistry::instance().list("", "");
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? JobRecord{} : ended(jobs[0].id);
}

class ServerRegistry : public ::testing::Test {
protected:
    void SetUp() override { JobRegistry::instance().clearForTests(); }
    ScratchConfig config;
};

TEST_F(ServerRegistry, AJobEndsWithTheReplyTheClientGot) {
    struct Case {
        const char* name;
        std::function<void(BurnJob&)> step;
        const char* reply;
        const char* state;
    } cases[] = {
        {"ok", [](BurnJob& j) { j.replyOk("cdrecord success"); }, "OK cdrecord success", "done"},
        {"error", [](BurnJob&) { throw new Exception("cdrecord failed"); }, "ERR cdrecord failed", "failed"},
        {"cancel", [](BurnJob&) { throw new CancelledException("reservation cancelled"); }, "ERR reservation cancelled",
         "cancelled"},
        // Offline the last reply is the result, though the client heard only the first.
        {"offline",
         [](BurnJob& j) {
             j.replyOk("burning offline");
             j.reporter.goOffline();
             j.replyOk("cdrecord success");
         },
         "OK burning offline", "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobRegistry::instance().clearForTests();
        Registered registered;
        ClientLink link(probe(c.step, &registered));
        link.greeting();
        ASSERT_EQ(link.command("setProtocol 6"), "OK ");
        EXPECT_EQ(link.command("blank fast"), c.reply);
        std::vector<JobRecord> jobs = {onlyJob()};
        EXPECT_EQ(registered.future.get(), jobs[0].id);
        EXPECT_EQ(jobs[0].kind, "blank");
        EXPECT_EQ(jobs[0].state, c.state);
        EXPECT_TRUE(jobs[0].anonymous);
        EXPECT_EQ(jobs[0].result, std::string(c.name) == "offline" ? "OK cdrecord success" : c.reply);
        EXPECT_EQ(jobs[0].events.back().type, "end");
    }
}

TEST_F(ServerRegistry, TheJobKeepsTheLinesTheClientIsShownAndItsReport) {
    ClientLink link(probe([](BurnJob& j) {
        j.sendMessage("HINT", "writer reserved");
        j.sendMessage("CDRECORD", "Track 01: 1 of 2 MB written");  // not shown without showCdrecord
        j.sendStatus(401, String::tmp->append("write failed"), 2);
        j.sendMessage("HINT", "report 20261221-1-1");
        j.replyOk("cdrecord success");
    }));
    link.greeting();
    // A client of the first protocol is not shown cdrecord's lines.
    std::vector<std::string> lines = (link.send("blank"), link.readReply());
    EXPECT_EQ(lines, (std::vector<std::string>{"HINT writer reserved", "401 write failed", "HINT report 20261221-1-1",
                                               "OK cdrecord success"}));
    std::vector<JobRecord> jobs = {onlyJob()};
    lines.pop_back();  // the reply is the result, no message
    EXPECT_EQ(messageTexts(jobs[0]), lines);
    EXPECT_EQ(jobs[0].report, "20261221-1-1");
    EXPECT_EQ(jobs[0].result, "OK cdrecord success");
    // Commands that are no jobs make no registry job.
    EXPECT_EQ(link.command("noop"), "OK ");
    EXPECT_EQ(JobRegistry::instance().list("", "").size(), 1u);
}

TEST_F(ServerRegistry, ACancelThroughTheRegistryEndsTheWaitAsTheClientsCancelDoes) {
    Registered registered;
    ClientLink link(probe(
        [](BurnJob& j) {
            while (!j.wasCancelled(1)) {
            }
            throw new CancelledException("reservation cancelled");
        },
        &registered));
    link.greeting();
    ASSERT_EQ(link.command("setProtocol 6"), "OK ");
    link.send("blank");
    std::string id = registered.future.get();
    EXPECT_TRUE(JobRegistry::instance().cancel(id));
    std::vector<std::string> lines = link.readReply();
    EXPECT_EQ(lines, (std::vector<std::string>{"300 cancelled", "ERR reservation cancelled"}));
    std::optional<JobRecord> job = JobRegistry::instance().find(id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->state, "cancelled");
    // Once ended, a cancel finds nothing to stop; the session serves on.
    EXPECT_FALSE(JobRegistry::instance().cancel(id));
    EXPECT_EQ(link.command("noop"), "OK ");
}

TEST_F(ServerRegistry, AClientThatGoesAwayLeavesNoRunningJob) {
    Registered registered;
    auto link = std::make_unique<ClientLink>(probe(
        [](BurnJob& j) {
            // A job that ignores every wait's answer and simply ends.
            for (int i = 0; i < 3; i++) j.wasCancelled(1);
        },
        &registered));
    link->greeting();
    link->send("blank");
    std::string id = registered.future.get();
    link.reset();  // the client closes; the session ends with it
    std::optional<JobRecord> job = JobRegistry::instance().find(id);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(job->finished());
    // It returned without a reply after its client had gone.
    EXPECT_EQ(job->state, "cancelled");
    EXPECT_EQ(job->result, "the job ended without a reply");
}

}  // namespace
