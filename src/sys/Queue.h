#pragma once
// A first-come-first-served waiting list of integer keys (a connection
// number, or a job key of a multi-writer burn). The spool store lets
// connections wait for a session slot with it; the writer queues build on it.
#include <mutex>
#include <vector>

class Queue {
public:
    static constexpr int kCapacity = 1000;
    // The rank of a key that does not wait.
    static constexpr int kAbsent = 1000;

    explicit Queue(int capacity = kCapacity);
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends key; throws "too many users at the same time" when full.
    virtual void add(int key);
    // Index of key (0 = head), or kAbsent.
    virtual int getRank(int key);
    // Takes key out (the keys behind it move up); nothing when absent.
    virtual void remove(int key);
    int size();

private:
    std::mutex lock;
    std::vector<int> keys;
    int capacity;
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
