/*
 * Keeps the waiting keys in arrival order and works out a key's place afresh at each question, by
 * counting the entries that go before it, so aging needs no timer and no sorting. One mutex per
 * queue guards its entries; a process-wide one guards the eventfd descriptors through which a
 * removal or an overtaking add wakes waiting threads. Both release the queue's mutex before they
 * notify, so the two locks are never held together. A woken thread learns only that something
 * changed and must ask for its rank again.
 */
#include "sys/Queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "foundation/Exception.h"

Queue::Queue(int cap, int aging, Clock c)
    : capacity(cap), agingSeconds(aging < 0 ? 0 : aging), clock(c ? std::move(c) : Clock(&Queue::steadySeconds)) {
    keys.reserve(static_cast<size_t>(cap));
}

long long Queue::steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// With agingSeconds 60, an entry of priority 2 that has waited 150 seconds gains 150 / 60 = 2
// steps and counts as 4.
int Queue::effective(const Entry& e, long long now) const {
    if (agingSeconds <= 0 || e.priority >= kMaxPriority) return e.priority;
    long long waited = now - e.since;
    if (waited <= 0) return e.priority;
    long long steps = waited / agingSeconds;
    // Compared as long long before the cast, so a very long wait cannot overflow int.
    return steps >= kMaxPriority - e.priority ? kMaxPriority : e.priority + static_cast<int>(steps);
}

int Queue::rankOf(size_t i, long long now) const {
    const Entry& me = keys[i];
    int mine = effective(me, now);
    int ahead = 0;
    for (size_t j = 0; j < keys.size(); j++) {
        if (j == i) continue;
        const Entry& other = keys[j];
        // A held entry goes before an unheld one whatever their priorities; two held ones are
        // ordered by priority and arrival like the rest.
        if (other.held != me.held) {
            if (other.held) ahead++;
            continue;
        }
        int theirs = effective(other, now);
        if (theirs > mine || (theirs == mine && j < i)) ahead++;
    }
    return ahead;
}

void Queue::add(int key) { add(key, kMinPriority); }

void Queue::add(int key, int priority) {
    int p = std::clamp(priority, kMinPriority, kMaxPriority);
    bool overtakes = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (static_cast<int>(keys.size()) >= capacity) throw new Exception("too many users at the same time");
        long long now = clock();
        // The new entry goes last and loses ties, so it passes only strictly lower ones: priority
        // 5 overtakes an effective 4, not a 5.
        for (const Entry& e : keys)
            if (!e.held && effective(e, now) < p) overtakes = true;
        keys.push_back(Entry{key, p, now, false});
    }
    // The keys it went before have a new rank to tell their clients.
    if (overtakes) QueueWaiter::notifyAll();
}

int Queue::getRank(int key) {
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < keys.size(); i++)
        if (keys[i].key == key) return rankOf(i, clock());
    return kAbsent;
}

int Queue::getPriority(int key) {
    std::lock_guard<std::mutex> guard(lock);
    for (const Entry& e : keys)
        if (e.key == key) return effective(e, clock());
    return -1;
}

void Queue::hold(int key) {
    std::lock_guard<std::mutex> guard(lock);
    for (Entry& e : keys)
        if (e.key == key) e.held = true;
}

void Queue::remove(int key) {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = std::find_if(keys.begin(), keys.end(), [key](const Entry& e) { return e.key == key; });
        if (it == keys.end()) return;
        keys.erase(it);
    }
    QueueWaiter::notifyAll();
}

int Queue::size() {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(keys.size());
}

namespace {

// The descriptors of all waiting threads. Process-wide state used by
// connection threads lives until the process ends.
struct Waiters {
    std::mutex lock;
    std::vector<int> fds;
};

Waiters& waiters() {
    static Waiters* all = new Waiters;
    return *all;
}

thread_local int threadWaiterFd = -1;

}  // namespace

// Remembers the thread's previous descriptor so that nested waiters can restore it; they must end
// in reverse order, on the thread that made them.
QueueWaiter::QueueWaiter() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), outerFd(threadWaiterFd) {
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(waiters().lock);
    waiters().fds.push_back(fd);
    threadWaiterFd = fd;
}

QueueWaiter::~QueueWaiter() {
    if (fd < 0) return;
    {
        // Off the list before close, or notifyAll could write to a number already reused for
        // another file.
        std::lock_guard<std::mutex> guard(waiters().lock);
        auto& fds = waiters().fds;
        fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    }
    threadWaiterFd = outerFd;
    close(fd);
}

void QueueWaiter::reset() {
    if (fd < 0) return;
    uint64_t count;
    // One read returns the whole count and sets it to 0; at 0 the non-blocking read fails at once.
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool QueueWaiter::wait(int ms) {
    if (fd < 0) {
        // Without a descriptor the wait is the plain pause it replaces.
        usleep(static_cast<useconds_t>(ms) * 1000);
        return false;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    // Drained after the poll, so a change that fired before this call still ends the wait at once.
    reset();
    return r > 0;
}

int QueueWaiter::currentFd() { return threadWaiterFd; }

void QueueWaiter::notifyAll() {
    uint64_t one = 1;
    std::lock_guard<std::mutex> guard(waiters().lock);
    for (int fd : waiters().fds) {
        // A counter already above 0 wakes its thread just as well.
        ssize_t ignored = write(fd, &one, sizeof one);
        (void)ignored;
    }
}
