#include "burn/WriterReservation.h"

#include "burn/BurnJob.h"
#include "burn/WriterQueues.h"
#include "burn/WriterSlot.h"

WriterReservation::WriterReservation(BurnJob& j, int k) : job(j), queues(WriterQueues::get()), key(k) {}

void WriterReservation::reserve() {
    job.reserveDevice(key);
    index = WriterTable::ownedIndex();
    reserved = true;
}

void WriterReservation::release() {
    if (released) return;
    released = true;
    // A reservation that failed half way may still have taken the writer.
    int i = index >= 0 ? index : WriterTable::ownedIndex();
    if (i >= 0) {
        WriterSlot& slot = WriterTable::entry(i);
        slot.state.store(WriterSlot::kFree);
        slot.disown();
    }
    queues->remove(key);
}
