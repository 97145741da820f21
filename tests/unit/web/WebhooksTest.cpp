// Job events posted to webhook receivers: the signature, the targets of the
// item, the retry schedule, the registry's listener that only queues, and
// real posts to receivers that answer, hang or refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "web/Webhooks.h"

TEST(WebhookSignature, IsTheHexHmacSha256OfTheBody) {
    // RFC 4231, test case 2.
    EXPECT_EQ(webhookSignature("Jefe", "what do ya want for nothing?"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty secret still signs (receivers can tell a changed body).
    EXPECT_EQ(webhookSignature("", ""), "sha256=b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(WebhookTargets, TakesHttpAndHttpsUrlsOnly) {
    std::vector<std::string> refused;
    // The last URL repeats the first and turns up in neither list. Ports 0 and 99999 lie outside 1
    // to 65535, and 80x is no number.
    auto urls = webhookTargets(
        "  http://127.0.0.1:8080/hook https://example.org ftp://x/ http://[::1]:9/a "
        "http://user:pw@host/ http://host:0/ http://host:99999/ http:// https://h:80x/ http://127.0.0.1:8080/hook",
        &refused);
    EXPECT_EQ(urls,
              (std::vector<std::string>{"http://127.0.0.1:8080/hook", "https://example.org", "http://[::1]:9/a"}));
    EXPECT_EQ(refused, (std::vector<std::string>{"ftp://x/", "http://user:pw@host/", "http://host:0/",
                                                 "http://host:99999/", "http://", "https://h:80x/"}));
    EXPECT_TRUE(webhookTargets("").empty());
}

namespace {

// A receiver of posts in memory: fails its first `failures` attempts.
class FakePoster : public WebhookPoster {
public:
    int failures = 0;
    // Guards the other fields once a Webhooks object has the poster, because post() then runs on a
    // thread other than the test's.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> got;  // body, signature
    int attempts = 0;
    // While true, a post waits (a receiver that hangs), at most 20 s.
    bool hang = false;

    bool post(const std::string& url, const std::string& body, const std::string& signature, int,
              std::string& error) override {
        std::unique_lock<std::mutex> guard(lock);
        // The condition is tested first, so a poster that doesn't hang passes at once. Waiting
        // gives up the lock, which lets the test clear hang. After 20 seconds the post simply goes
        // on.
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return !hang; });
        // Counted after the wait, so a post that still hangs is not in the number yet.
        ++attempts;
        if (failures > 0) {
            --failures;
            error = "refused";
            changed.notify_all();
            return false;
        }
        got.emplace_back(body, signature);
        changed.notify_all();
        return true;
    }
    // Counts accepted posts only, not refused attempts, and gives false if fewer than n have come
    // within 20 seconds.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return got.size() >= n; });
    }
};

}  // namespace

TEST(WebhookDelivery, RetriesWithTheBackoffScheduleAndStopsWhenAsked) {
    // The default schedule allows three attempts with waits of 1000 and 4000 ms between them. Two
    // failures are made good by the third attempt; with five the third failure is final, and no
    // wait follows it.
    struct Case {
        int failures;
        bool delivered;
        int attempts;
        std::vector<int> waits;
    } cases[] = {
        {0, true, 1, {}},
        {1, true, 2, {1000}},
        {2, true, 3, {1000, 4000}},
        {5, false, 3, {1000, 4000}},
    };
    for (const auto& c : cases) {
        FakePoster poster;
        poster.failures = c.failures;
        std::vector<int> waits;
        std::string error;
        int attempts = 0;
        bool ok = deliverWebhook(
            poster, "http://h/", "{}", "sha256=x", WebhookSchedule(),
            [&](int ms) {
                // Records the wait instead of sleeping; returning true lets the delivery go on.
                waits.push_back(ms);
                return true;
            },
            error, attempts);
        EXPECT_EQ(ok, c.delivered) << c.failures;
        EXPECT_EQ(attempts, c.attempts) << c.failures;
        EXPECT_EQ(waits, c.waits) << c.failures;
        // A success after failed attempts must also clear the error they left.
        EXPECT_EQ(error, c.delivered ? "" : "refused");
    }
    // A sender told to stop makes no further attempt.
    FakePoster poster;
    poster.failures = 5;
    std::string error;
    int attempts = 0;
    // The wait callback returns false after the first failure, so the second attempt is never
    // made.
    EXPECT_FALSE(deliverWebhook(
        poster, "http://h/", "{}", "s", WebhookSchedule(), [](int) { return false; }, error, attempts));
    EXPECT_EQ(attempts, 1);
}

TEST(Webhooks, PostsEachStateChangeAndTheEndSignedAndInOrder) {
    // Declared before hooks, so it still exists while hooks is destroyed.
    JobRegistry registry;
    // Owned by hooks through the unique_ptr below; the plain pointer is kept to look inside and is
    // valid as long as hooks lives.
    auto* poster = new FakePoster;
    poster->failures = 1;  // the first try is refused and retried
    WebhookSchedule fast;
    // Two waits, hence three attempts as by default, but short enough for a test.
    fast.backoffMs = {10, 10};
    Webhooks hooks(
        [] {
            return Webhooks::Settings{"http://127.0.0.1:1/a", "s3cret"};
        },
        std::unique_ptr<WebhookPoster>(poster), fast);
    hooks.attach(registry);

    std::string id = registry.add("burn", "alice", false, 3, "S1", nullptr);
    registry.setState(id, "making image");
    registry.setProgress(id, 40);  // progress steps and lines are not posted
    registry.message(id, "HINT", "percentDone 40");
    // Makes no post of its own, yet the writer shows in the job object of later posts, as the
    // check of the last one proves.
    registry.setWriter(id, 2);
    registry.setState(id, "writing");
    registry.finish(id, "done", "cdrecord success");

    ASSERT_TRUE(poster->waitFor(4));
    // Declared after hooks, so the lock is released before hooks destroys the poster that holds
    // it.
    std::lock_guard<std::mutex> guard(poster->lock);
    ASSERT_EQ(poster->got.size(), 4u);
    // Four accepted posts and the one refused first try.
    EXPECT_EQ(poster->attempts, 5);
    std::vector<std::string> seen;
    for (const auto& [body, signature] : poster->got) {
        // Computed over the body exactly as received, before parsing: JSON written out again could
        // differ in its bytes.
        EXPECT_EQ(signature, webhookSignature("s3cret", body));
        auto j = nlohmann::json::parse(body);
        EXPECT_EQ(j["job"]["id"], id);
        EXPECT_EQ(j["job"]["user"], "alice");
        EXPECT_FALSE(j["job"].contains("events"));
        seen.push_back(j["event"]["type"].get<std::string>() + ":" + j["event"]["state"].get<std::string>());
    }
    // The queued event was the one refused, and it still comes first: later events wait for its
    // retry and don't overtake it.
    EXPECT_EQ(seen, (std::vector<std::string>{"state:queued", "state:making image", "state:writing", "end:done"}));
    auto last = nlohmann::json::parse(poster->got.back().first);
    EXPECT_EQ(last["job"]["result"], "cdrecord success");
    EXPECT_EQ(last["job"]["writer"], 2);
    EXPECT_EQ(last["event"]["text"], "cdrecord success");
}

TEST(Webhooks, AHangingReceiverHoldsUpNoJobAndItsQueueIsBounded) {
    JobRegistry registry;
    auto* poster = new FakePoster;
    poster->hang = true;
    Webhooks hooks(
        [] {
            return Webhooks::Settings{"http://127.0.0.1:1/a", "k"};
        },
        std::unique_ptr<WebhookPoster>(poster));
    hooks.attach(registry);
    // Every change returns while the receiver hangs, far beyond what fits
    // its queue: the oldest waiting events give way.
    std::vector<std::string> ids;
    // Each round makes a queued event and an end event, so about twice kQueueLimit + 50 events
    // meet a queue of kQueueLimit.
    for (size_t i = 0; i < Webhooks::kQueueLimit + 50; ++i) {
        ids.push_back(registry.add("burn", "bob", false, 0, "", nullptr));
        registry.finish(ids.back(), "failed", "no disc");
    }
    {
        // hang changes under the lock, so a post can't miss the change between testing it and
        // going to sleep. The block ends before the notify, so the woken thread finds the lock
        // free.
        std::lock_guard<std::mutex> guard(poster->lock);
        EXPECT_TRUE(poster->got.empty());
        poster->hang = false;
    }
    poster->changed.notify_all();
    // The one in the receiver's hands when it hung, then the newest that fit.
    ASSERT_TRUE(poster->waitFor(Webhooks::kQueueLimit + 1));
    // waitFor returns as soon as the number is reached; the pause gives surplus posts time to
    // arrive, which the exact count below would then show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> guard(poster->lock);
    EXPECT_EQ(poster->got.size(), Webhooks::kQueueLimit + 1);
    auto last = nlohmann::json::parse(poster->got.back().first);
    // The newest job's end comes last, so the newest events were kept when the queue overflowed.
    EXPECT_EQ(last["job"]["id"], ids.back());
    EXPECT_EQ(last["event"]["type"], "end");
}

namespace {

// A TCP receiver on a loopback port: answers with `answer`, or holds the
// connection without a word while `answer` is empty.
class Receiver {
public:
    explicit Receiver(std::string answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The zeroed address asks for port 0, so the kernel picks a free port and getsockname
        // reads it back. Tests running side by side thus don't collide.
        if (bind(fd_, (sockaddr*)&a, sizeof a) != 0 || listen(fd_, 4) != 0 || getsockname(fd_, (sockaddr*)&a, &len))
            throw std::runtime_error("listen");
        port = ntohs(a.sin_port);
        // The socket already listens here, so a client that connects before accept4 runs waits in
        // the backlog. One connection is served, then the thread ends.
        thread_ = std::thread([this] {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[4096];
            for (;;) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, (size_t)n);
                auto end = request.find("\r\n\r\n");
                // Stops at the head plus two bytes, the length of the "{}" the tests post; a
                // longer body could be cut short. Reading on until the client closes would
                // deadlock, as the client waits for the answer.
                if (end != std::string::npos && request.size() >= end + 4 + 2) break;
            }
            // MSG_NOSIGNAL makes a write to a closed connection an error instead of a signal that
            // ends the process. The error is passed over, since the tests judge by what the poster
            // reports.
            if (!answer_.empty() && send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) {
            }
            // A hanging receiver keeps the connection until the test ends.
            while (answer_.empty() && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            close(c);
        });
    }
    ~Receiver() {
        // Set first, to end the holding loop. On Linux shutdown then wakes an accept4 that nobody
        // connected to, which close alone would not do, and only after that can join return.
        done_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port = 0;
    // Filled by the receiver's thread before it answers, so read it only after a post() that got
    // the answer.
    std::string request;

private:
    std::string answer_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

TEST(HttpWebhookPoster, PostsTheSignedBodyAndTellsAnsweredHangingAndRefusedApart) {
    HttpWebhookPoster poster;
    std::string error;
    {
        Receiver ok("HTTP/1.0 204 No Content\r\n\r\n");
        std::string url = "http://127.0.0.1:" + std::to_string(ok.port) + "/in";
        EXPECT_TRUE(poster.post(url, "{}", "sha256=ab", 2000, error)) << error;
        // Searching backwards from position 0 can match only at the very front, so this tests the
        // prefix.
        EXPECT_EQ(ok.request.rfind("POST /in HTTP/1.0\r\n", 0), 0u) << ok.request;
        // The leading line break makes sure that the header starts a line of its own.
        EXPECT_NE(ok.request.find("\r\nX-Burnerd-Signature: sha256=ab\r\n"), std::string::npos);
        EXPECT_NE(ok.request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
        EXPECT_EQ(ok.request.substr(ok.request.size() - 2), "{}");
    }
    {
        Receiver refusing("HTTP/1.0 500 Oops\r\n\r\n");
        EXPECT_FALSE(poster.post("http://127.0.0.1:" + std::to_string(refusing.port) + "/", "{}", "s", 2000, error));
        EXPECT_EQ(error, "answered 500");
    }
    {
        Receiver hanging("");
        // The receiver reads the request but stays silent, so the limit of 300 ms is what ends
        // this post.
        EXPECT_FALSE(poster.post("http://127.0.0.1:" + std::to_string(hanging.port) + "/", "{}", "s", 300, error));
        EXPECT_NE(error.find("no answer"), std::string::npos) << error;
    }
    int port;
    {
        // Lives just long enough to learn a port that was free; once it is gone nothing should
        // listen there and the connection is refused.
        Receiver gone("x");
        port = gone.port;
    }
    EXPECT_FALSE(poster.post("http://127.0.0.1:" + std::to_string(port) + "/", "{}", "s", 2000, error));
    EXPECT_FALSE(error.empty());
    // A scheme the poster doesn't speak gives false like any failed post, not an exception.
    EXPECT_FALSE(poster.post("gopher://x/", "{}", "s", 2000, error));
}
