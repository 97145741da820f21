/*
 * Takes burn, blank and copy jobs through the process-wide JobRegistry and checks what can then be
 * read back about them. Changes to a job become events in that job's own list, numbered from 1,
 * and find, eventsAfter and listeners are different views of that list. finish closes a job; from
 * then on it counts in the totals and may be pruned. The tests share the one singleton, so the
 * fixture empties it before each of them, and a listener that a test adds has to be taken out
 * again by that test.
 */
#include "burn/JobRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class JobRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { JobRegistry::instance().clearForTests(); }
    JobRegistry& reg = JobRegistry::instance();
};

TEST_F(JobRegistryTest, AJobGoesThroughItsStatesAndKeepsWhatItReported) {
    std::string id = reg.add("burn", "ann", false, 3, "s1", nullptr);
    EXPECT_EQ(id, "J1");
    reg.setState(id, "waiting for medium");
    reg.setState(id, "waiting for medium");  // no second event for the same state
    reg.message(id, "HINT", "writer reserved");
    reg.setState(id, "writing");
    reg.setProgress(id, 40);
    reg.setProgress(id, 40);
    // The repeated 40 makes no event, but 140 becomes 100, which differs from 40 and so makes a
    // second progress event.
    reg.setProgress(id, 140);  // clamped
    reg.setWriter(id, 2);
    reg.setState(id, "done");  // only finish ends a job
    reg.finish(id, "done", "cdrecord success");
    reg.message(id, "INFO", "after the end");  // dropped

    auto job = reg.find(id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->state, "done");
    EXPECT_EQ(job->result, "cdrecord success");
    EXPECT_EQ(job->writer, 2);
    EXPECT_EQ(job->priority, 3);
    EXPECT_EQ(job->progress, 100);
    EXPECT_GT(job->started, 0);
    EXPECT_GE(job->ended, job->started);
    std::vector<std::string> seen;
    uint64_t seq = 0;
    // Each event is flattened to type:state:progress:kind+text. State and progress are those the
    // job had when the event was made, with -1 until the first setProgress; setWriter leaves no
    // event.
    for (const JobEvent& e : job->events) {
        // Numbers start at 1 and have no gaps, so a reader can name the last one it saw and ask
        // for what follows.
        EXPECT_EQ(e.seq, ++seq);
        seen.push_back(e.type + ":" + e.state + ":" + std::to_string(e.progress) + ":" + e.kind + e.text);
    }
    std::vector<std::string> expected = {
        "state:queued:-1:",
        "state:waiting for medium:-1:",
        "message:waiting for medium:-1:HINTwriter reserved",
        "state:writing:-1:",
        "progress:writing:40:",
        "progress:writing:100:",
        "end:done:100:cdrecord success",
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(reg.finishedTotals()["done"], 1);
}

TEST_F(JobRegistryTest, ListsFilterByStateAndUserAndCancelReachesTheRunner) {
    std::atomic<int> cancels{0};
    std::string a = reg.add("burn", "ann", false, 0, "", [&] { cancels++; });
    std::string b = reg.add("blank", "bob", false, 0, "", [&] { cancels++; });
    reg.setState(b, "writing");
    EXPECT_EQ(reg.list("", "").size(), 2u);
    EXPECT_EQ(reg.list("writing", "").size(), 1u);
    EXPECT_EQ(reg.list("", "ann").at(0).id, a);
    EXPECT_TRUE(reg.list("queued", "bob").empty());
    // cancel only calls the function given to add. The job's end still has to be reported through
    // finish, as is done here by hand.
    EXPECT_TRUE(reg.cancel(a));
    EXPECT_EQ(cancels.load(), 1);
    reg.finish(a, "cancelled", "cancelled");
    EXPECT_FALSE(reg.cancel(a));  // finished: nothing to cancel
    EXPECT_FALSE(reg.cancel("J99"));
    EXPECT_EQ(cancels.load(), 1);
    // Finished jobs are counted along with the running ones until they are pruned.
    auto counts = reg.countByState();
    EXPECT_EQ(counts["cancelled"], 1);
    EXPECT_EQ(counts["writing"], 1);
}

TEST_F(JobRegistryTest, AWaitingReaderIsWokenByTheNextEventAndTheEnd) {
    std::string id = reg.add("burn", "ann", false, 0, "", nullptr);
    std::vector<JobEvent> events;
    // Starts as true so that the check below proves that eventsAfter sets it.
    bool ended = true;
    // Nothing new after the first event: the wait runs out.
    ASSERT_TRUE(reg.eventsAfter(id, 1, 20, events, ended));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(ended);
    // The pause lets the reader start waiting first. If the event came earlier the result would be
    // the same, as its number 2 is already past the 1 asked for.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reg.setState(id, "writing");
    });
    ASSERT_TRUE(reg.eventsAfter(id, 1, 10000, events, ended));
    writer.join();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, "writing");
    reg.finish(id, "failed", "ERR no medium");
    // queued was event 1 and writing event 2, so only the end, event 3, is left. The vector still
    // holds the writing event here; a size of one afterwards shows that the call replaces the old
    // contents.
    ASSERT_TRUE(reg.eventsAfter(id, 2, 10000, events, ended));
    EXPECT_TRUE(ended);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "end");
    // False means an unknown job; a wait that merely runs out returns true with no events.
    EXPECT_FALSE(reg.eventsAfter("J77", 0, 10, events, ended));
}

TEST_F(JobRegistryTest, ListenersHearEveryEvent) {
    std::vector<std::string> heard;
    int handle = reg.addListener([&](const JobRecord& r, const JobEvent& e) { heard.push_back(r.id + " " + e.type); });
    std::string id = reg.add("copy", "ann", false, 0, "", nullptr);
    reg.setState(id, "writing");
    reg.finish(id, "done", "ok");
    // The lambda refers to the local vector while the registry outlives this test, so the listener
    // must go before the vector does.
    reg.removeListener(handle);
    reg.setState(reg.add("copy", "ann", false, 0, "", nullptr), "writing");
    // The first state event comes from add itself, which announces the queued job.
    EXPECT_EQ(heard, (std::vector<std::string>{id + " state", id + " state", id + " end"}));
}

TEST_F(JobRegistryTest, PruneForgetsOldAndSurplusFinishedJobsOnly) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; i++) ids.push_back(reg.add("burn", "ann", false, 0, "", nullptr));
    for (int i = 0; i < 4; i++) reg.finish(ids[i], "done", "ok");
    time_t now = time(nullptr);
    // All four ended just now, so the age limit of 3600 takes none. The limit of 2 drops the two
    // oldest, ids[0] and ids[1].
    reg.prune(now, 3600, 2);  // keeps the two newest finished and the running one
    std::vector<std::string> left;
    for (const JobRecord& r : reg.list("", "")) left.push_back(r.id);
    EXPECT_EQ(left, (std::vector<std::string>{ids[2], ids[3], ids[4]}));
    // Here the count limit of 100 would keep both finished jobs, but they are 7200 seconds old.
    // The running job has no end and stays whatever its age.
    reg.prune(now + 7200, 3600, 100);  // too old now
    ASSERT_EQ(reg.list("", "").size(), 1u);
    EXPECT_EQ(reg.list("", "")[0].id, ids[4]);
}

TEST_F(JobRegistryTest, AChattyJobKeepsABoundedLogAndItsMessages) {
    std::string id = reg.add("burn", "ann", false, 0, "", nullptr);
    reg.message(id, "HINT", "first");
    // Neighbouring values always differ, also at the step from 99 to 0, so no call is dropped as a
    // repeat and the log really overflows.
    for (size_t i = 0; i < JobRegistry::kMaxEvents * 2; i++) reg.setProgress(id, (int)(i % 100));
    auto job = reg.find(id);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->events.size(), JobRegistry::kMaxEvents);
    bool kept = false;
    // The message is older than all the progress events, so dropping simply the oldest entries
    // would have lost it.
    for (const JobEvent& e : job->events) kept = kept || e.text == "first";
    EXPECT_TRUE(kept);
}

TEST_F(JobRegistryTest, EachWriterCountsItsFinishedJobsAndTheBytesOfTheDoneOnes) {
    struct Case {
        int writer;
        const char* end;
        long long bytes;
    } cases[] = {{1, "done", 100}, {1, "done", 50}, {1, "failed", 70}, {2, "cancelled", 30}, {0, "done", 900}};
    for (const Case& c : cases) {
        std::string id = reg.add("burn", "ann", false, 0, "", nullptr);
        reg.setWriter(id, c.writer);
        reg.setBytes(id, c.bytes);
        reg.finish(id, c.end, "");
        reg.finish(id, "failed", "");  // a second end counts nothing
    }
    std::map<int, JobRegistry::WriterTotals> totals = reg.writerTotals();
    ASSERT_EQ(totals.size(), 2u);  // a job that never had a writer counts for none
    EXPECT_EQ(totals[1].done, 2);
    EXPECT_EQ(totals[1].failed, 1);
    // 100 + 50 from the two done jobs; the 70 of the failed one stay out.
    EXPECT_EQ(totals[1].bytes, 150);
    EXPECT_EQ(totals[2].cancelled, 1);
    EXPECT_EQ(totals[2].bytes, 0);
    // This total goes by end state alone, so the done job without a writer is in it, unlike in the
    // totals by writer.
    EXPECT_EQ(reg.finishedTotals()["done"], 3);
}

}  // namespace
