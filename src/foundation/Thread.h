#pragma once
// Detached, self-deleting threads. Create with new, call start() and forget
// the pointer: the thread runs run() and then deletes itself. Every Thread has
// a number (the first is the process id) that the log shows on each line.
// A platform thread whose Thread has finished may wait a while and then run
// the next Thread that is started, one at a time.

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the platform thread, detached. Returns false when it cannot be
    // created: the failure is logged and the object is deleted (as if it had
    // run), so the caller must not use the pointer after start() either way.
    bool start();

    virtual void run() {}

    int getNumber() const { return number; }

    // The calling thread's Thread object; null for threads not started
    // through this class, and while no Thread exists.
    static Thread* currentThread();
    // Number of Thread objects alive, the main thread's included.
    static int getCount();
    // After the daemon has forked: gives the main thread the child's process
    // id as its number when it is the only thread.
    static void renumberMain(pid_t pid);
    // The Thread object that stands for the main thread.
    static Thread* getMainThread();

    // At most maxIdle finished platform threads wait, each for idleSeconds,
    // to run a Thread started later (0 idle threads: every Thread gets a new
    // platform thread, which ends with it). The threads waiting when this
    // is called end.
    static void setParking(int maxIdle, int idleSeconds);
    // Platform threads waiting for a Thread now.
    static int getParkedCount();
    // The stack size given to new platform threads; 0 for the system's default.
    static size_t stackSize();

private:
    static void* startRoutine(void* arg);
    static void runHere(Thread* t, int pid);

    pthread_t handle;
    int number;
};
