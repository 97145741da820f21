#pragma once
// A waiting list of integer keys (a connection number, or a job key of a
// multi-writer burn), served by priority and, among equal priorities, first
// come first served. The spool store lets connections wait for a session
// slot with it (every key priority 0, no aging: plain arrival order); the
// writer queues build on it with the jobs' priorities.
#include <functional>
#include <mutex>
#include <vector>

class Queue {
public:
    static constexpr int kCapacity = 1000;
    // The rank of a key that does not wait.
    static constexpr int kAbsent = 1000;
    static constexpr int kMinPriority = 0;
    static constexpr int kMaxPriority = 9;
    // Seconds on a steady clock; the tests give their own.
    using Clock = std::function<long long()>;

    // agingSeconds > 0 raises a waiting key's priority one step for every
    // agingSeconds it has waited, up to kMaxPriority.
    explicit Queue(int capacity = kCapacity, int agingSeconds = 0, Clock clock = Clock());
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends key with priority 0; throws "too many users at the same time"
    // when full.
    virtual void add(int key);
    // Adds key behind every key of the same or a higher priority (the
    // priority is held to 0 .. 9). Waiters are woken when it overtakes one.
    void add(int key, int priority);
    // Index of key (0 = head) in the order of now, or kAbsent.
    virtual int getRank(int key);
    // Takes key out (the keys behind it move up); nothing when absent.
    virtual void remove(int key);
    int size();
    // The priority key has now, aging included; -1 when it waits nowhere.
    int getPriority(int key);
    // Key has what it waited for (a writer): it stays at the head, before
    // every priority, until it is removed. Nothing when absent.
    void hold(int key);

    static long long steadySeconds();

private:
    struct Entry {
        int key;
        int priority;
        long long since;
        bool held;
    };
    // The entry's priority at now (held by the caller's lock).
    int effective(const Entry& e, long long now) const;
    // How many entries go before the one at index i (entries are kept in
    // arrival order, so an earlier index wins a tie).
    int rankOf(size_t i, long long now) const;

    std::mutex lock;
    std::vector<Entry> keys;
    int capacity;
    int agingSeconds;
    Clock clock;
};

// A thread's wait for its rank: a descriptor that becomes readable when any
// queue loses a key, so that the next one in line moves up at once instead
// of at its next look. One waiter per waiting thread, for its scope; the
// thread's waits on its client poll it beside the connection.
class QueueWaiter {
public:
    QueueWaiter();
    ~QueueWaiter();
    QueueWaiter(const QueueWaiter&) = delete;
    QueueWaiter& operator=(const QueueWaiter&) = delete;

    // Up to ms milliseconds for a change; true when one came. Each call
    // first takes back what fired before, so no change is counted twice.
    bool wait(int ms);
    // Takes back what fired.
    void reset();
    // The calling thread's waiter descriptor, or -1.
    static int currentFd();
    // Wakes every waiter (a key left a queue).
    static void notifyAll();

private:
    int fd;
    int outerFd;
};
