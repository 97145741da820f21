#pragma once
// A job's place in the writer queues under one key and, once reserve() has
// run, the writer the calling thread got there. Whatever way the job ends,
// the destructor gives both back: the writer is free again and the key has
// left the queues. Every path that reserves a writer (or a copy's reader)
// holds one.
class BurnJob;
class WriterQueues;

class WriterReservation {
public:
    WriterReservation(BurnJob& job, int key);
    ~WriterReservation() { release(); }
    WriterReservation(const WriterReservation&) = delete;
    WriterReservation& operator=(const WriterReservation&) = delete;

    // Waits in the queues the caller joined under the key and reserves the
    // writer for the calling thread (BurnJob::reserveDevice).
    void reserve();
    bool isReserved() const { return reserved; }
    // The writer-table entry (-1 before the reservation).
    int entry() const { return index; }
    // Frees the writer (or the one the calling thread took before a failed
    // reservation) and leaves the queues; once, the destructor does it too.
    void release();

private:
    BurnJob& job;
    WriterQueues* queues;
    int key;
    int index = -1;
    bool reserved = false;
    bool released = false;
};
