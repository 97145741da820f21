#pragma once
// Every job the daemon runs, however it was started (a command session, an
// offline burn, the API): its id, kind, state, progress, writer, owner,
// priority, times, result and the log of what it reported, the same texts
// the command protocol shows. Finished jobs stay for a while (a time and a
// count, see prune) so that a caller that went away can come back for the
// result. Nothing of it outlives the daemon.
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct JobEvent {
    uint64_t seq = 0;  // 1, 2, ... within the job
    time_t time = 0;
    // "state", "progress", "message" or "end".
    std::string type;
    std::string state;  // the job's state after the event
    int progress = -1;  // percent, -1 when unknown
    std::string kind;   // of a message: the protocol line's kind (HINT, INFO, ...)
    std::string text;
};

struct JobRecord {
    std::string id;  // "J1", "J2", ...
    // "burn", "blank", "copy", "createImage", "readImage"
    std::string kind;
    // "queued", "waiting for medium", "making image", "writing", "fixating",
    // "verifying", "done", "failed", "cancelled"
    std::string state = "queued";
    int progress = -1;
    int writer = 0;  // the writer's number, 0 while none
    std::string user;
    bool anonymous = false;
    std::string peer;  // the client's address, for anonymous callers' own jobs
    int priority = 0;
    time_t created = 0, started = 0, ended = 0;
    std::string result;   // the final reply's text
    std::string session;  // the spool session's name, if any
    std::string report;   // the checksum report's name, if any
    long long bytes = 0;  // what a done job wrote (the metrics' bytes written)
    std::vector<JobEvent> events;

    bool finished() const { return ended != 0; }
    static bool isFinal(const std::string& state);
};

class JobRegistry {
public:
    // A change of a job as listeners get it: the record after the change and
    // the event that made it.
    using Listener = std::function<void(const JobRecord&, const JobEvent&)>;

    static JobRegistry& instance();

    // A new job in state "queued"; cancel (may be empty) is how a cancel of
    // the job reaches whoever runs it. Returns its id.
    std::string add(const std::string& kind, const std::string& user, bool anonymous, int priority,
                    const std::string& session, std::function<void()> cancel);
    // A change of state ("writing", ...); the first state after "queued"
    // sets the start time. Unchanged states make no event.
    void setState(const std::string& id, const std::string& state);
    void setProgress(const std::string& id, int percent);
    void setWriter(const std::string& id, int number);
    void setPriority(const std::string& id, int priority);
    void setReport(const std::string& id, const std::string& report);
    void setPeer(const std::string& id, const std::string& peer);
    void setBytes(const std::string& id, long long bytes);
    // A line the job reported (kind as the protocol's line kind).
    void message(const std::string& id, const std::string& kind, const std::string& text);
    // The end: state "done", "failed" or "cancelled" and the final text. A
    // finished job stays as it is.
    void finish(const std::string& id, const std::string& state, const std::string& result);

    std::optional<JobRecord> find(const std::string& id) const;
    // Jobs, oldest first; state and user may be empty for any.
    std::vector<JobRecord> list(const std::string& state, const std::string& user) const;
    // Asks the job to stop the way the protocol's cancel does; false for an
    // unknown or finished job.
    bool cancel(const std::string& id);

    // Events of a job after seq, waiting up to waitMs for one when there is
    // none yet; ended tells whether the job has finished (no more will come).
    // False for an unknown job.
    bool eventsAfter(const std::string& id, uint64_t seq, int waitMs, std::vector<JobEvent>& out, bool& ended) const;

    // Listeners are called after every event, outside the registry's lock,
    // on the thread that made the change: they must not block.
    int addListener(Listener listener);
    void removeListener(int handle);

    // Forgets finished jobs that ended more than keepSeconds ago, and the
    // oldest finished ones beyond keepCount.
    void prune(time_t now, long keepSeconds, size_t keepCount);
    // Counts of jobs by state (for the metrics).
    std::map<std::string, long> countByState() const;
    // Jobs finished since the daemon started, by final state.
    std::map<std::string, long> finishedTotals() const;
    // Per writer number: jobs finished by final state, and bytes of the done ones.
    struct WriterTotals {
        long done = 0, failed = 0, cancelled = 0;
        long long bytes = 0;
    };
    std::map<int, WriterTotals> writerTotals() const;

    // The most events a job keeps (the oldest progress events give way first).
    static constexpr size_t kMaxEvents = 2000;

    // Tests start from an empty registry.
    void clearForTests();

private:
    struct Entry {
        JobRecord record;
        std::function<void()> cancel;
    };
    JobEvent& append(Entry& e, const std::string& type, time_t now);
    void notify(const JobRecord& record, const JobEvent& event);
    Entry* entry(const std::string& id);

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::deque<Entry> jobs;  // by id order
    uint64_t nextId = 1;
    std::map<std::string, long> totals;
    std::map<int, WriterTotals> perWriter;
    std::mutex listenersLock;
    std::map<int, Listener> listeners;
    int nextListener = 1;
};
