#include "foundation/Thread.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

std::mutex& threadMutex() {
    static std::mutex* m = new std::mutex();  // never destroyed: threads may outlive exit handlers
    return *m;
}

// Changed under the thread mutex; read without it by currentThread, which
// every log line calls.
std::atomic<int> threadCount{0};
int nextNumber = 0;
std::atomic<Thread*> mainThread{nullptr};
pthread_key_t currentKey;
pthread_once_t keyOnce = PTHREAD_ONCE_INIT;

void makeKey() { pthread_key_create(&currentKey, nullptr); }

pthread_key_t key() {
    pthread_once(&keyOnce, makeKey);
    return currentKey;
}

// The main thread's object exists before main runs, numbered with the process id.
struct MainThreadInit {
    MainThreadInit() {
        Thread* t;
        {
            std::lock_guard<std::mutex> guard(threadMutex());
            nextNumber = (int)getpid();
        }
        t = new Thread();
        {
            std::lock_guard<std::mutex> guard(threadMutex());
            mainThread = t;
        }
        pthread_setspecific(key(), t);
    }
} mainThreadInit;

// Starting a platform thread costs far more than serving a small request
// (a fresh stack, and a TLB shoot-down on every core when it is given back),
// so a platform thread whose Thread has finished waits a while for the next
// one instead of ending. Each Thread still has a platform thread to itself
// for the whole of its run.
// The hand-over goes through a mutex and a condition variable, which the
// thread sanitizer sees as an ordering (it does not see sem_clockwait's), so
// what the starter made before it is visible to the thread that runs it.
struct ParkedThread {
    std::mutex lock;
    std::condition_variable wake;
    bool handed = false;  // set, with next, by the one who took this thread
    Thread* next = nullptr;

    // Takes the hand-over; false when none came before until.
    bool take(Thread*& t, const std::chrono::steady_clock::time_point* until) {
        std::unique_lock<std::mutex> guard(lock);
        if (until != nullptr) {
            if (!wake.wait_until(guard, *until, [this] { return handed; })) return false;
        } else {
            wake.wait(guard, [this] { return handed; });
        }
        handed = false;
        t = next;
        return true;
    }
    void give(Thread* t) {
        // Notified under the lock: once it is released the waiter may run
        // on and end, and this object with it.
        std::lock_guard<std::mutex> guard(lock);
        next = t;
        handed = true;
        wake.notify_one();
    }
};

struct Parking {
    std::mutex lock;
    std::vector<ParkedThread*> idle;
    int maxIdle = 64;
    int idleSeconds = 5;
};

Parking& parking() {
    static Parking* p = new Parking();  // never destroyed, like the thread mutex
    return *p;
}

// Waits for the next Thread to run on the calling platform thread; null when
// enough threads wait already or none came in time.
Thread* park(ParkedThread& self) {
    Parking& p = parking();
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard<std::mutex> lock(p.lock);
        if ((int)p.idle.size() >= p.maxIdle) return nullptr;
        p.idle.push_back(&self);
        until = std::chrono::steady_clock::now() + std::chrono::seconds(p.idleSeconds);
    }
    Thread* next = nullptr;
    if (self.take(next, &until)) return next;
    {
        std::lock_guard<std::mutex> lock(p.lock);
        auto at = std::find(p.idle.begin(), p.idle.end(), &self);
        if (at != p.idle.end()) {
            p.idle.erase(at);
            return nullptr;
        }
    }
    // A starter took this thread just now; its hand-over is on the way, and
    // this thread (with its hand-over state) must stay until it arrives.
    self.take(next, nullptr);
    return next;
}

// Hands t to a waiting platform thread; false when none waits.
bool handToParked(Thread* t) {
    ParkedThread* waiting;
    {
        Parking& p = parking();
        std::lock_guard<std::mutex> lock(p.lock);
        if (p.idle.empty()) return false;
        waiting = p.idle.back();  // the most recently parked: its stack is still warm
        p.idle.pop_back();
    }
    // Taken off the list, the waiting thread cannot leave before this.
    waiting->give(t);
    return true;
}

}  // namespace

Thread::Thread() : handle(pthread_self()) {
    std::lock_guard<std::mutex> guard(threadMutex());
    threadCount++;
    if (nextNumber == 0) nextNumber = (int)getpid();
    number = nextNumber++;
}

Thread::~Thread() {
    std::lock_guard<std::mutex> guard(threadMutex());
    threadCount--;
}

void Thread::runHere(Thread* t, int pid) {
    pthread_setspecific(key(), t);
    t->handle = pthread_self();
    // Platforms that give each thread its own process id show that id. The
    // main thread's object is replaced only while no other Thread exists.
    Thread* m = mainThread.load();
    if (m != nullptr && pid != m->number) t->number = pid;
    try {
        t->run();
    } catch (Exception* raw) {
        // Last resort for a run() that let its failure escape: report it the
        // way every thread's top level does, instead of ending the process.
        ExceptionPtr e(raw);
        processLog()->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
    }
    pthread_setspecific(key(), nullptr);
    delete t;
}

void* Thread::startRoutine(void* arg) {
    // The process id of a platform thread does not change while it lives.
    int pid = (int)getpid();
    // Each Thread starts with the signal mask a new platform thread has
    // (its starter's; every starter in the daemon runs with the same one),
    // whatever the Thread before it left behind.
    sigset_t startMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &startMask);
    ParkedThread self;
    runHere(static_cast<Thread*>(arg), pid);
    while (Thread* next = park(self)) {
        pthread_sigmask(SIG_SETMASK, &startMask, nullptr);
        runHere(next, pid);
    }
    return nullptr;
}

size_t Thread::stackSize() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Instrumented frames are several times larger: keep the system's default.
    return 0;
#else
    // The deepest paths (page rendering, the SSL handshake, tool runs with
    // their 64 KiB buffers) use well under a quarter of this.
    size_t size = 1024 * 1024;
    return size < (size_t)PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN : size;
#endif
}

bool Thread::start() {
    if (handToParked(this)) return true;
    pthread_attr_t attr;
    pthread_attr_t* attributes = nullptr;
    size_t size = stackSize();
    if (size > 0 && pthread_attr_init(&attr) == 0) {
        attributes = &attr;
        if (pthread_attr_setstacksize(&attr, size) != 0) {
            pthread_attr_destroy(&attr);
            attributes = nullptr;
        }
    }
    pthread_t h;
    int rc = pthread_create(&h, attributes, startRoutine, this);
    if (attributes) pthread_attr_destroy(attributes);
    if (rc != 0) {
        processLog()->log(1, String::tmp->append("Thread::start: cannot create thread, error ")->append(rc));
        delete this;
        return false;
    }
    pthread_detach(h);
    return true;
}

void Thread::setParking(int maxIdle, int idleSeconds) {
    Parking& p = parking();
    std::vector<ParkedThread*> ending;
    {
        std::lock_guard<std::mutex> lock(p.lock);
        p.maxIdle = maxIdle < 0 ? 0 : maxIdle;
        p.idleSeconds = idleSeconds < 0 ? 0 : idleSeconds;
        // The threads waiting under the old terms end now.
        ending.swap(p.idle);
    }
    for (ParkedThread* waiting : ending) waiting->give(nullptr);
}

int Thread::getParkedCount() {
    Parking& p = parking();
    std::lock_guard<std::mutex> lock(p.lock);
    return (int)p.idle.size();
}

Thread* Thread::currentThread() {
    if (threadCount.load() == 0) return nullptr;
    return static_cast<Thread*>(pthread_getspecific(key()));
}

int Thread::getCount() {
    std::lock_guard<std::mutex> guard(threadMutex());
    return threadCount;
}

Thread* Thread::getMainThread() {
    std::lock_guard<std::mutex> guard(threadMutex());
    return mainThread;
}

void Thread::renumberMain(pid_t pid) {
    Thread* old;
    {
        std::lock_guard<std::mutex> guard(threadMutex());
        if (threadCount != 1 || mainThread == nullptr || mainThread.load()->number == (int)pid) return;
        old = mainThread;
    }
    if (pthread_getspecific(key()) == old) pthread_setspecific(key(), nullptr);
    delete old;
    {
        std::lock_guard<std::mutex> guard(threadMutex());
        nextNumber = (int)pid;
    }
    Thread* fresh = new Thread();
    {
        std::lock_guard<std::mutex> guard(threadMutex());
        mainThread = fresh;
    }
    pthread_setspecific(key(), fresh);
}
