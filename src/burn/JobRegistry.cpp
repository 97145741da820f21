/*
 * Keeps the jobs in a deque in id order. A change that makes an event takes the lock, changes the
 * record, appends the event and copies both; only after the lock is released does notify hand the
 * copies on. That way a listener or a cancel function can call back into the registry without
 * deadlock. Threads waiting in eventsAfter are woken by the same notify. The plain setters store a
 * value without an event, and the writer number and bytes must be set before finish, which adds
 * them to the totals.
 */
#include "burn/JobRegistry.h"

#include <algorithm>
#include <chrono>

bool JobRecord::isFinal(const std::string& state) {
    return state == "done" || state == "failed" || state == "cancelled";
}

JobRegistry& JobRegistry::instance() {
    // Never destroyed: connection threads and job keepers may still report
    // into it while exit() runs the destructors of static objects.
    static JobRegistry* registry = new JobRegistry();
    return *registry;
}

// The caller must hold the lock and drop the pointer before releasing it, since prune erases
// entries from the deque.
JobRegistry::Entry* JobRegistry::entry(const std::string& id) {
    for (Entry& e : jobs)
        if (e.record.id == id) return &e;
    return nullptr;
}

// Runs under the lock after the record has been changed, because the event copies the state and
// progress as they are now. The reference returned lets message and finish fill in the text; it is
// good only until the next append to the same job.
JobEvent& JobRegistry::append(Entry& e, const std::string& type, time_t now) {
    std::vector<JobEvent>& events = e.record.events;
    if (events.size() >= kMaxEvents) {
        // A long job's progress steps give way before anything else does.
        auto progress =
            std::find_if(events.begin(), events.end(), [](const JobEvent& ev) { return ev.type == "progress"; });
        // With no progress event left to drop, the oldest event goes, whatever its type.
        events.erase(progress != events.end() ? progress : events.begin());
    }
    JobEvent ev;
    // The first event gets 1, later ones the last kept number plus one, so numbers keep rising
    // through the log even where dropped events leave gaps.
    ev.seq = events.empty() ? 1 : events.back().seq + 1;
    ev.time = now;
    ev.type = type;
    ev.state = e.record.state;
    ev.progress = e.record.progress;
    events.push_back(ev);
    return events.back();
}

// Must be called without the registry's lock, with copies, so that a job pruned meanwhile does no
// harm.
void JobRegistry::notify(const JobRecord& record, const JobEvent& event) {
    changed.notify_all();
    // The listeners are copied out so that one of them may add or remove listeners while it is
    // being called; listenersLock is not recursive.
    std::vector<Listener> calls;
    {
        std::lock_guard<std::mutex> guard(listenersLock);
        for (auto& [handle, l] : listeners) calls.push_back(l);
    }
    for (Listener& l : calls) l(record, event);
}

std::string JobRegistry::add(const std::string& kind, const std::string& user, bool anonymous, int priority,
                             const std::string& session, std::function<void()> cancel) {
    JobRecord copy;
    JobEvent event;
    {
        std::lock_guard<std::mutex> guard(lock);
        Entry e;
        e.record.id = "J" + std::to_string(nextId++);
        e.record.kind = kind;
        e.record.user = user;
        e.record.anonymous = anonymous;
        e.record.priority = priority;
        e.record.session = session;
        e.record.created = time(nullptr);
        e.cancel = std::move(cancel);
        jobs.push_back(std::move(e));
        Entry& added = jobs.back();
        // The new job's first event is its "queued" state, with the creation time.
        event = append(added, "state", added.record.created);
        copy = added.record;
    }
    notify(copy, event);
    return copy.id;
}

void JobRegistry::setState(const std::string& id, const std::string& state) {
    JobRecord copy;
    JobEvent event;
    {
        std::lock_guard<std::mutex> guard(lock);
        Entry* e = entry(id);
        // Final states are refused here: only finish also sets the end time, drops the cancel
        // function and counts the totals.
        if (e == nullptr || e->record.finished() || e->record.state == state || JobRecord::isFinal(state)) return;
        time_t now = time(nullptr);
        // Set once: a job going from "queued" to "waiting for medium" to "writing" keeps the time
        // of the first of these changes.
        if (e->record.started == 0 && state != "queued") e->record.started = now;
        e->record.state = state;
        // A new step's percentage starts afresh.
        e->record.progress = -1;
        event = append(*e, "state", now);
        copy = e->record;
    }
    notify(copy, event);
}

void JobRegistry::setProgress(const std::string& id, int percent) {
    JobRecord copy;
    JobEvent event;
    {
        std::lock_guard<std::mutex> guard(lock);
        Entry* e = entry(id);
        // 130 becomes 100 and -5 becomes 0, so the -1 for unknown comes only from a new record or
        // a change of state.
        percent = std::clamp(percent, 0, 100);
        // A repeated percentage makes no event, so a caller may report as often as it likes
        // without filling the log.
        if (e == nullptr || e->record.finished() || e->record.progress == percent) return;
        e->record.progress = percent;
        event = append(*e, "progress", time(nullptr));
        copy = e->record;
    }
    notify(copy, event);
}

// Makes no event; listeners see the number with the job's next event. finish counts a job for its
// writer only when the number is above 0.
void JobRegistry::setWriter(const std::string& id, int number) {
    std::lock_guard<std::mutex> guard(lock);
    if (Entry* e = entry(id)) e->record.writer = number;
}

void JobRegistry::setPriority(const std::string& id, int priority) {
    std::lock_guard<std::mutex> guard(lock);
    if (Entry* e = entry(id)) e->record.priority = priority;
}

void JobRegistry::setReport(const std::string& id, const std::string& report) {
    std::lock_guard<std::mutex> guard(lock);
    if (Entry* e = entry(id)) e->record.report = report;
}

void JobRegistry::setPeer(const std::string& id, const std::string& peer) {
    std::lock_guard<std::mutex> guard(lock);
    if (Entry* e = entry(id)) e->record.peer = peer;
}

// Replaces the earlier value, it does not add to it. A value set after finish still changes the
// record but no longer the writer's totals.
void JobRegistry::setBytes(const std::string& id, long long bytes) {
    std::lock_guard<std::mutex> guard(lock);
    if (Entry* e = entry(id)) e->record.bytes = bytes;
}

void JobRegistry::message(const std::string& id, const std::string& kind, const std::string& text) {
    JobRecord copy;
    JobEvent event;
    {
        std::lock_guard<std::mutex> guard(lock);
        Entry* e = entry(id);
        if (e == nullptr || e->record.finished()) return;
        JobEvent& ev = append(*e, "message", time(nullptr));
        ev.kind = kind;
        ev.text = text;
        // Copied only now, after kind and text are filled in, so that listeners get the whole
        // message.
        event = ev;
        copy = e->record;
    }
    notify(copy, event);
}

void JobRegistry::finish(const std::string& id, const std::string& state, const std::string& result) {
    JobRecord copy;
    JobEvent event;
    {
        std::lock_guard<std::mutex> guard(lock);
        Entry* e = entry(id);
        // The first end wins: a second finish, say "failed" after "cancelled", changes nothing and
        // is not counted twice.
        if (e == nullptr || e->record.finished()) return;
        time_t now = time(nullptr);
        // Any text that is not a final state counts as "failed", so totals holds no other keys
        // than the three final states.
        e->record.state = JobRecord::isFinal(state) ? state : "failed";
        e->record.result = result;
        e->record.ended = now;
        // A job that ends while still queued gets its end as its start, which makes its running
        // time 0.
        if (e->record.started == 0) e->record.started = now;
        if (e->record.state == "done") e->record.progress = 100;
        e->cancel = nullptr;  // whatever ran the job may be gone now
        totals[e->record.state]++;
        if (e->record.writer > 0) {
            WriterTotals& w = perWriter[e->record.writer];
            if (e->record.state == "done") {
                w.done++;
                w.bytes += e->record.bytes;
            } else if (e->record.state == "failed") {
                w.failed++;
            } else {
                w.cancelled++;
            }
        }
        JobEvent& ev = append(*e, "end", now);
        ev.text = result;
        event = ev;
        copy = e->record;
    }
    notify(copy, event);
}

std::optional<JobRecord> JobRegistry::find(const std::string& id) const {
    std::lock_guard<std::mutex> guard(lock);
    for (const Entry& e : jobs)
        if (e.record.id == id) return e.record;
    return std::nullopt;
}

// The state and user filters must both match, exactly; deque order gives oldest first.
std::vector<JobRecord> JobRegistry::list(const std::string& state, const std::string& user) const {
    std::vector<JobRecord> out;
    std::lock_guard<std::mutex> guard(lock);
    for (const Entry& e : jobs) {
        if (!state.empty() && e.record.state != state) continue;
        if (!user.empty() && e.record.user != user) continue;
        out.push_back(e.record);
    }
    return out;
}

// Changes no state itself: the job stays as it is until whoever runs it calls finish. True
// therefore means only that the job was known and unfinished, even if it has no cancel function.
bool JobRegistry::cancel(const std::string& id) {
    std::function<void()> call;
    {
        std::lock_guard<std::mutex> guard(lock);
        Entry* e = entry(id);
        if (e == nullptr || e->record.finished()) return false;
        call = e->cancel;
    }
    // Outside the lock: the cancel path reports back into the registry.
    if (call) call();
    return true;
}

// With seq 5 and events 4 to 7 held, the caller gets 6 and 7 and passes 7 the next time.
bool JobRegistry::eventsAfter(const std::string& id, uint64_t seq, int waitMs, std::vector<JobEvent>& out,
                              bool& ended) const {
    std::unique_lock<std::mutex> guard(lock);
    // -1: no such job, 0: nothing yet, 1: events or the end.
    auto collect = [&]() -> int {
        out.clear();
        for (const Entry& e : jobs) {
            if (e.record.id != id) continue;
            for (const JobEvent& ev : e.record.events)
                if (ev.seq > seq) out.push_back(ev);
            ended = e.record.finished();
            return !out.empty() || ended ? 1 : 0;
        }
        return -1;
    };
    int found = collect();
    if (found == 0 && waitMs > 0)
        changed.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return (found = collect()) != 0; });
    return found >= 0;
}

int JobRegistry::addListener(Listener listener) {
    std::lock_guard<std::mutex> guard(listenersLock);
    int handle = nextListener++;
    listeners[handle] = std::move(listener);
    return handle;
}

void JobRegistry::removeListener(int handle) {
    std::lock_guard<std::mutex> guard(listenersLock);
    listeners.erase(handle);
}

// Age goes first, then the count. Unfinished jobs are never removed, and a negative keepSeconds
// turns the age limit off.
void JobRegistry::prune(time_t now, long keepSeconds, size_t keepCount) {
    std::lock_guard<std::mutex> guard(lock);
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                              [&](const Entry& e) {
                                  return e.record.finished() && keepSeconds >= 0 && now - e.record.ended > keepSeconds;
                              }),
               jobs.end());
    size_t finished = 0;
    for (const Entry& e : jobs) finished += e.record.finished() ? 1 : 0;
    // With 5 finished jobs and a keepCount of 3, the first two finished ones in id order go, even
    // if a later job ended earlier.
    for (auto it = jobs.begin(); finished > keepCount && it != jobs.end();) {
        if (it->record.finished()) {
            it = jobs.erase(it);
            finished--;
        } else {
            ++it;
        }
    }
}

std::map<std::string, long> JobRegistry::countByState() const {
    std::map<std::string, long> counts;
    std::lock_guard<std::mutex> guard(lock);
    for (const Entry& e : jobs) counts[e.record.state]++;
    return counts;
}

// Unlike countByState this does not shrink when prune forgets jobs.
std::map<std::string, long> JobRegistry::finishedTotals() const {
    std::lock_guard<std::mutex> guard(lock);
    return totals;
}

std::map<int, JobRegistry::WriterTotals> JobRegistry::writerTotals() const {
    std::lock_guard<std::mutex> guard(lock);
    return perWriter;
}

// Ids start again at "J1"; listeners stay registered.
void JobRegistry::clearForTests() {
    std::lock_guard<std::mutex> guard(lock);
    jobs.clear();
    totals.clear();
    perWriter.clear();
    nextId = 1;
}
