#include "foundation/Thread.h"

#include <mutex>
#include <unistd.h>
#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

std::mutex& threadMutex() {
    static std::mutex* m = new std::mutex();  // never destroyed: threads may outlive exit handlers
    return *m;
}

int threadCount = 0;
int nextNumber = 0;
Thread* mainThread = nullptr;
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

void* Thread::startRoutine(void* arg) {
    Thread* t = static_cast<Thread*>(arg);
    pthread_setspecific(key(), t);
    t->handle = pthread_self();
    {
        // Platforms that give each thread its own process id show that id.
        std::lock_guard<std::mutex> guard(threadMutex());
        int pid = (int)getpid();
        if (mainThread != nullptr && pid != mainThread->number) t->number = pid;
    }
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
    return nullptr;
}

bool Thread::start() {
    pthread_t h;
    int rc = pthread_create(&h, nullptr, startRoutine, this);
    if (rc != 0) {
        processLog()->log(1, String::tmp->append("Thread::start: cannot create thread, error ")->append(rc));
        delete this;
        return false;
    }
    pthread_detach(h);
    return true;
}

Thread* Thread::currentThread() {
    {
        std::lock_guard<std::mutex> guard(threadMutex());
        if (threadCount == 0) return nullptr;
    }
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
        if (threadCount != 1 || mainThread == nullptr || mainThread->number == (int)pid) return;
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
