/*
 * Keeps the process-wide table of writer entries and settles which thread owns one. Ownership
 * needs a state other than free plus two thread marks, which takeForCaller sets and disown clears;
 * ownedIndex applies that test along the table, so a job finds its writer without passing an index
 * around. The state is stored separately by the caller, and textLock guards the owner text and the
 * pending line.
 */
#include "burn/WriterSlot.h"

#include <cstring>

#include "foundation/Exception.h"
#include "foundation/Thread.h"

namespace {

WriterSlot* table() {
    // Created once and kept until the process ends: threads that are still
    // running at exit may read it.
    static WriterSlot* slots = new WriterSlot[WriterTable::kSize];
    return slots;
}

}  // namespace

// Leaves state alone: a free entry is not owned until the caller also stores another state, as
// reserveDevice does.
void WriterSlot::takeForCaller(const JobReporter* reporter, const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(textLock);
        ownerText = text;
    }
    owner.store(reporter);
    ownerThread.store(Thread::currentThread());
    ownerId.store(std::this_thread::get_id());
}

std::string WriterSlot::getOwnerText() {
    std::lock_guard<std::mutex> guard(textLock);
    return ownerText;
}

// Clears the thread marks only; owner and its text stay readable.
void WriterSlot::disown() {
    ownerThread.store(nullptr);
    ownerId.store(std::thread::id());
}

bool WriterSlot::ownedByCaller() const {
    if (state.load() == kFree) return false;
    if (ownerId.load() != std::this_thread::get_id()) return false;
    // A job that hands an entry on clears ownerThread only; that must end
    // the ownership as well.
    return ownerThread.load() == Thread::currentThread();
}

void WriterSlot::setPendingLine(const char* text) {
    std::lock_guard<std::mutex> guard(textLock);
    pendingLine.set(text ? text : "");
}

bool WriterSlot::takePendingLine(char* out, int size) {
    std::lock_guard<std::mutex> guard(textLock);
    if (pendingLine.isEmpty() || size <= 0) return false;
    // strncpy writes no terminator when the text fills the space, hence the next line. With size
    // 4, "hello" arrives as "hel" and the rest is dropped.
    std::strncpy(out, pendingLine.c_str(), static_cast<size_t>(size) - 1);
    out[size - 1] = '\0';
    pendingLine.set("");
    return true;
}

void WriterSlot::clearPendingLine() {
    std::lock_guard<std::mutex> guard(textLock);
    pendingLine.set("");
}

bool WriterSlot::hasPendingLine() {
    std::lock_guard<std::mutex> guard(textLock);
    return !pendingLine.isEmpty();
}

WriterSlot& WriterTable::entry(int i) {
    if (i < 0 || i >= kSize) throw new Exception(String::tmp->append("no writer table entry ")->append(i));
    return table()[i];
}

// Gives the lowest index if the thread owns several entries.
int WriterTable::ownedIndex() {
    for (int i = 0; i < kSize; i++)
        if (table()[i].ownedByCaller()) return i;
    return -1;
}

const char* WriterTable::stateName(int state) {
    static const char* const names[] = {"free",    "reserved", "blanking",  "creating image",
                                        "writing", "fixating", "verifying", "reading"};
    if (state < 0 || state > 7) return "";
    return names[state];
}

bool WriterTable::burningWithLowFifo() {
    for (int i = 0; i < kSize; i++) {
        const WriterSlot& s = table()[i];
        // A fill of 99 counts as low and 100 does not; entries in other states are ignored.
        if (s.state.load() == WriterSlot::kWriting && s.fifoPercent.load() <= 99) return true;
    }
    return false;
}

void WriterTable::resetAll() {
    for (int i = 0; i < kSize; i++) {
        WriterSlot& s = table()[i];
        s.fifoPercent.store(100);
        s.owner.store(nullptr);
        s.disown();
        s.state.store(WriterSlot::kFree);
        s.percentDone.store(0);
        s.reservedUntil.store(0);
        s.jobStart.store(0);
        s.medium = MediumRecord();
        s.clearPendingLine();
        s.takeForCaller(nullptr, "");
        // takeForCaller, used above to empty the text, has just marked the calling thread as
        // owner, so the marks are cleared again.
        s.disown();
    }
}
