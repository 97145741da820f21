#pragma once
// The waiting queues of the writers: one queue per configured writer, served
// by the jobs' priorities (0 .. 9, higher first) and first come first served
// among equal ones; a waiting job rises one step every priorityAgingMinutes.
// A job joins the queue of every writer that can serve it with its priority,
// waits until it heads one of them, claims that writer and leaves the
// others. Ranks are polled by the waiting jobs, never signalled.
//
// Keys: every job of a connection waits under a key made from its
// connectionNumber by writerKey or readerKey, so that keys of different
// jobs never meet in one queue: writerKey(n, k) = n * 100 + k for the job
// of a single writer (k = 0) and for the workers of a multi-writer burn
// (k = 0 .. 99); readerKey(n) = -(n * 100) - 1 for the source drive of a disc
// copy, always negative and never equal to a writer key, also for
// connection 0.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/Queue.h"

class WriterQueues : public Queue {
public:
    static constexpr int kKeysPerConnection = 100;

    // agingSeconds and clock as for Queue (the tests give their clock).
    explicit WriterQueues(int writerCount, int agingSeconds = 0, Clock clock = Clock());
    ~WriterQueues() override;

    // The smallest rank of key over all writer queues (kAbsent when it
    // waits nowhere).
    int getRank(int key) override;
    // Takes key out of every writer queue.
    void remove(int key) override;

    // Joins every queue whose writer can write medium at speed, with this
    // priority; the number of queues joined. Throws "No <speed>x <medium>
    // writer available!".
    int enqueueForMedium(int key, const char* medium, int speed, int priority = 0);
    // Joins the queue of the writer with exactly this label; throws
    // "Writer \"<label>\" not available!" when there is none.
    int enqueueForWriter(int key, const char* label, int priority = 0);
    // The first queue that key heads (it stays there, ahead of every
    // priority, until it is removed), after key has left all the other
    // queues; -1 when it heads none.
    int claimWriter(int key);
    // The same, but a key that heads no queue (a higher priority came between
    // its look at its rank and the claim) stays in all of them; -1 then.
    int tryClaimWriter(int key);
    // How many configured writers can write medium at speed.
    int countWriters(const char* medium, int speed);
    int getQueueCount() const { return queueCount; }
    // Rank of key in the queue of writer i alone.
    int getRankIn(int i, int key);
    // The number of keys waiting in the queue of writer i (0 outside the range).
    int getLengthOf(int i);
    // The priority key has now, aging included (-1 when it waits nowhere).
    int getPriority(int key);

    // The matching rule of a request for medium at speed against writer i
    // of the configuration.
    static bool writerCanWrite(int i, const char* medium, int speed);
    // Writer i's label: its number, a blank and its name, cut to 27 characters.
    static std::string writerLabel(int i);

    static int writerKey(int connectionNumber, int index = 0);
    static int readerKey(int connectionNumber);

    // The process-wide queues; made from the configuration on first use
    // when buildWriterQueues has not run yet.
    static WriterQueues* get();

private:
    friend bool buildWriterQueues();
    static void install(std::unique_ptr<WriterQueues> queues);
    // claimWriter's work, under queuesLock.
    int claimLocked(int key, bool staysWhenNone);

    std::mutex queuesLock;
    std::vector<std::unique_ptr<Queue>> queues;
    int queueCount;
};

// Makes the process-wide writer queues afresh with one empty queue per
// configured writer (aging as priorityAgingMinutes says), then renews the spool store. Does nothing while the
// configuration is in error (false then). Runs at start-up and after a
// reload, when no command connection is open.
bool buildWriterQueues();
