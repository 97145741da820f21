#include "burn/WriterReservation.h"

#include "burn/BurnJob.h"
#include "burn/WriterQueues.h"
#include "burn/WriterSlot.h"

namespace {

void freeEntry(int i) {
    WriterSlot& slot = WriterTable::entry(i);
    slot.state.store(WriterSlot::kFree);
    slot.disown();
}

}  // namespace

WriterReservation::WriterReservation(BurnJob& j, int k) : job(j), queues(WriterQueues::get()), key(k) {}

void WriterReservation::reserve() {
    job.reserveDevice(key);
    index = WriterTable::ownedIndex();
    reserved = true;
}

void WriterReservation::release() {
    if (released) return;
    released = true;
    // What the calling thread owns now (also what a reservation that failed
    // half way took), and the entry reserved here if it was handed on and is
    // still this job's connection's (a freed one may be another's by now).
    const int owned = WriterTable::ownedIndex();
    if (owned >= 0) freeEntry(owned);
    if (index >= 0 && index != owned && WriterTable::entry(index).owner.load() == &job.reporter) freeEntry(index);
    queues->remove(key);
}
