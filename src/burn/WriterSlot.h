#pragma once
// The writer table: one entry per configured writer (entry i is writer i),
// saying who owns the writer now, what it is doing and how far the work has
// come, with the writer's medium record. An entry is written by the thread
// that owns the writer; the status lines and pages read it from other
// threads without a lock, so every figure they read is atomic.
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "burn/MediumRecord.h"
#include "foundation/String.h"

class JobReporter;
class Thread;

struct WriterSlot {
    enum State {
        kFree = 0,
        kReserved = 1,
        kBlanking = 2,
        kCreatingImage = 3,
        kWriting = 4,
        kFixating = 5,
        kVerifying = 6,
        kReading = 7,
    };

    std::atomic<int> fifoPercent{100};
    std::atomic<const JobReporter*> owner{nullptr};
    std::atomic<Thread*> ownerThread{nullptr};
    std::atomic<int> state{kFree};
    std::atomic<int> percentDone{0};
    std::atomic<time_t> reservedUntil{0};
    std::atomic<time_t> jobStart{0};
    MediumRecord medium;

    // Takes the entry for the calling thread (owner, ownerThread and the
    // platform thread that asks later). ownerText ("user@peer") is what the
    // status lines show of the owner: other threads read that copy, never
    // the owner's connection, which may end at any time.
    void takeForCaller(const JobReporter* reporter, const std::string& ownerText);
    std::string getOwnerText();
    // Clears the thread side of the ownership: the entry stays in its state
    // but no thread finds it as its writer any more (the reader of a copy).
    void disown();
    // True when the entry is in use and belongs to the calling thread.
    bool ownedByCaller() const;

    // The line the command thread set aside for this writer's worker.
    void setPendingLine(const char* text);
    // Moves the pending line to out (cut to size) and empties it; false when
    // there is none.
    bool takePendingLine(char* out, int size);
    void clearPendingLine();
    bool hasPendingLine();

private:
    // Threads not started through Thread have no Thread object, so the
    // platform id decides which thread owns the entry.
    std::atomic<std::thread::id> ownerId{};
    // The pending line is filled by the command thread and emptied by the
    // worker: a String is not safe to share, so the texts have their own lock.
    std::mutex textLock;
    String pendingLine{""};
    std::string ownerText;
};

class WriterTable {
public:
    static constexpr int kSize = 20;

    // Entry i (0 <= i < kSize); throws for an index outside the table.
    static WriterSlot& entry(int i);
    // The index of the entry the calling thread owns, or -1.
    static int ownedIndex();
    // The name the status lines show for a state ("free", "writing", ...);
    // empty for a state outside 0 to 7.
    static const char* stateName(int state);
    // True while a writer in state writing reports a buffer of 99% or less;
    // the spool store holds its disk work back meanwhile.
    static bool burningWithLowFifo();
    // Every entry back to its start values (a test or a fresh table).
    static void resetAll();
};
