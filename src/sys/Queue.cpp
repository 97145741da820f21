#include "sys/Queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "foundation/Exception.h"

Queue::Queue(int cap) : capacity(cap) { keys.reserve(static_cast<size_t>(cap)); }

void Queue::add(int key) {
    std::lock_guard<std::mutex> guard(lock);
    if (static_cast<int>(keys.size()) >= capacity) throw new Exception("too many users at the same time");
    keys.push_back(key);
}

int Queue::getRank(int key) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = std::find(keys.begin(), keys.end(), key);
    return it == keys.end() ? kAbsent : static_cast<int>(it - keys.begin());
}

void Queue::remove(int key) {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = std::find(keys.begin(), keys.end(), key);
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

QueueWaiter::QueueWaiter() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), outerFd(threadWaiterFd) {
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(waiters().lock);
    waiters().fds.push_back(fd);
    threadWaiterFd = fd;
}

QueueWaiter::~QueueWaiter() {
    if (fd < 0) return;
    {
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
