#pragma once
// Detached, self-deleting threads. Create with new, call start() and forget
// the pointer: the thread runs run() and then deletes itself. Every Thread has
// a number (the first is the process id) that the log shows on each line.

#include <pthread.h>
#include <sys/types.h>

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

private:
    static void* startRoutine(void* arg);

    pthread_t handle;
    int number;
};
