#pragma once
// Job events pushed out: every state change and the end of every job of the
// registry go as a JSON POST to each URL of the item webhookURLs, signed
// with HMAC-SHA256 over the body (secret: the item webhookSecret) in the
// header X-Burnerd-Signature. The registry's listener only queues; one
// sender thread per URL delivers in order, with a time limit per attempt
// and a few retries with backoff, so a receiver that hangs or refuses never
// holds up a job, the registry or the other receivers.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "burn/JobRegistry.h"

// "sha256=" and the hex HMAC-SHA256 of body with secret.
std::string webhookSignature(const std::string& secret, const std::string& body);

// The URLs of the item's value (blank-separated); the ones that are no
// http:// or https:// URL go to refused.
std::vector<std::string> webhookTargets(const std::string& value, std::vector<std::string>* refused = nullptr);

// One POST to a receiver.
class WebhookPoster {
public:
    virtual ~WebhookPoster() = default;
    // True for a 2xx answer within timeoutMs (connecting included); else
    // false with the reason in error.
    virtual bool post(const std::string& url, const std::string& body, const std::string& signature, int timeoutMs,
                      std::string& error) = 0;
};

// Plain HTTP and HTTPS (certificates checked against the system's store).
class HttpWebhookPoster : public WebhookPoster {
public:
    bool post(const std::string& url, const std::string& body, const std::string& signature, int timeoutMs,
              std::string& error) override;
};

struct WebhookSchedule {
    int timeoutMs = 5000;
    // The waits before the second and later attempts; its size + 1 attempts.
    std::vector<int> backoffMs = {1000, 4000};
};

// Delivers one body: tries, waits, tries again. wait(ms) returns false when
// the sender stops (no further attempt). True once a receiver took it.
bool deliverWebhook(WebhookPoster& poster, const std::string& url, const std::string& body,
                    const std::string& signature, const WebhookSchedule& schedule,
                    const std::function<bool(int ms)>& wait, std::string& lastError, int& attempts);

class Webhooks {
public:
    // The URLs and the secret as they are now (read for every event, so a
    // reload takes effect with the next one).
    struct Settings {
        std::string urls;
        std::string secret;
    };
    Webhooks(std::function<Settings()> settings, std::unique_ptr<WebhookPoster> poster,
             WebhookSchedule schedule = WebhookSchedule());
    ~Webhooks();

    // Listens to the registry from now on.
    void attach(JobRegistry& registry);
    // What the registry's listener calls: queues a state change or an end
    // and returns at once.
    void onEvent(const JobRecord& job, const JobEvent& event);
    // Stops the senders (what is still queued is dropped).
    void stop();

    // The most deliveries waiting per receiver; the oldest give way.
    static constexpr size_t kQueueLimit = 500;
    static constexpr size_t kMaxReceivers = 16;

    // The process's webhooks, reading the configuration's items.
    static void startForDaemon();

private:
    struct Delivery {
        std::string body, signature, what;
    };
    struct Receiver {
        std::string url;
        std::deque<Delivery> queue;
        std::thread thread;
    };
    void queue(const JobRecord& job, const JobEvent& event);
    void run(Receiver* r);
    bool waitMs(int ms);

    std::function<Settings()> settings_;
    std::unique_ptr<WebhookPoster> poster_;
    WebhookSchedule schedule_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, std::unique_ptr<Receiver>> receivers_;
    std::vector<std::string> refusedLogged_;
    JobRegistry* registry_ = nullptr;
    int listener_ = 0;
};
