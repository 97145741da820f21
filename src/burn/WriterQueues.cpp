/*
 * Matches jobs to writers by giving a key a place in the queue of each writer that fits its
 * request. A job joins through one of the two enqueue calls, polls getRank until it reads 0, then
 * claims, which narrows its places to one queue until remove ends that too. queuesLock is held
 * over each of these steps, so a key enters or leaves several queues as one change. The matching
 * rules read the configuration at every call, whereas the number of queues is fixed at
 * construction and changes only when buildWriterQueues replaces the process-wide instance.
 */
#include "burn/WriterQueues.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "config/MediaTypes.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "store/Store.h"

namespace {

const char* const* const kMediumNames = MediaTypes::kSpeedTypes;
constexpr int kGenericCD = MediaTypes::kCD;
constexpr int kGenericDVD = MediaTypes::kDVD;

// The result lies in 0 .. MAX_WRITERS, and a missing configuration counts as no writers. An index
// below it therefore implies that theConfig is set, which writerCanWrite and writerLabel rely on.
int configuredWriters() {
    Config* c = theConfig;
    if (c == nullptr) return 0;
    int n = c->writerCount;
    if (n < 0) return 0;
    return n > Config::MAX_WRITERS ? Config::MAX_WRITERS : n;
}

// The minutes of waiting that raise a job one step (0: no aging), in seconds.
int configuredAgingSeconds() {
    Config* c = theConfig;
    if (c == nullptr) return 0;
    int minutes = c->getActiveInt("priorityAgingMinutes");
    if (minutes <= 0) return 0;
    // Held where the seconds still fit in an int.
    constexpr int kMostMinutes = INT_MAX / 60;
    // 5 minutes give 300; with a 32-bit int the cap is 35791394 minutes, or 2147483640 seconds.
    return (minutes > kMostMinutes ? kMostMinutes : minutes) * 60;
}

// True for a writer with a speed for plain CD or DVD and for no other type. A record without any
// speed is not generic, so it cannot keep plain requests away from the other writers.
bool isGeneric(const WriterRecord& w) {
    if (w.speeds[kGenericCD] == 0 && w.speeds[kGenericDVD] == 0) return false;
    for (int t = 0; t < MediaTypes::kCount; t++)
        if (t != kGenericCD && t != kGenericDVD && w.speeds[t] != 0) return false;
    return true;
}

std::mutex& instanceLock() {
    static std::mutex m;
    return m;
}
std::unique_ptr<WriterQueues>& holder() {
    // Never destroyed: jobs may still run while the exit handlers do.
    static auto* h = new std::unique_ptr<WriterQueues>();
    return *h;
}
// Mirrors the pointer that holder() owns, so that get() can read it without taking instanceLock.
std::atomic<WriterQueues*> current{nullptr};

}  // namespace

// Keys wait in the vector's queues, not in the base Queue; the overrides of getRank and remove
// lead there, so waitForService can treat the whole set as one Queue.
WriterQueues::WriterQueues(int writerCount, int agingSeconds, Clock clock)
    : Queue(kCapacity), queueCount(writerCount < 0 ? 0 : writerCount) {
    for (int i = 0; i < queueCount; i++) queues.push_back(std::make_unique<Queue>(kCapacity, agingSeconds, clock));
}

WriterQueues::~WriterQueues() = default;

int WriterQueues::getRank(int key) {
    std::lock_guard<std::mutex> guard(queuesLock);
    Log* log = processLog();
    bool debug = log->isDebugOn("WriterQueues");
    int best = kAbsent;
    for (int i = 0; i < queueCount; i++) {
        int r = queues[static_cast<size_t>(i)]->getRank(key);
        if (debug)
            log->debug("WriterQueues",
                       String::tmp->append("getRank")->append(" queue = ")->append(i)->append(" rank = ")->append(r));
        if (r < best) best = r;
    }
    return best;
}

// Queues that key never joined are asked too, since a caller such as WriterReservation::release
// does not know where it still waits.
void WriterQueues::remove(int key) {
    std::lock_guard<std::mutex> guard(queuesLock);
    for (auto& q : queues) q->remove(key);
}

int WriterQueues::getRankIn(int i, int key) {
    std::lock_guard<std::mutex> guard(queuesLock);
    if (i < 0 || i >= queueCount) return kAbsent;
    return queues[static_cast<size_t>(i)]->getRank(key);
}

int WriterQueues::getLengthOf(int i) {
    std::lock_guard<std::mutex> guard(queuesLock);
    if (i < 0 || i >= queueCount) return 0;
    return queues[static_cast<size_t>(i)]->size();
}

int WriterQueues::getPriority(int key) {
    std::lock_guard<std::mutex> guard(queuesLock);
    for (auto& q : queues) {
        int p = q->getPriority(key);
        if (p >= 0) return p;
    }
    return -1;
}

// All or nothing: after an exception key waits in no queue, including any it was in before the
// call.
int WriterQueues::enqueueForMedium(int key, const char* medium, int speed, int priority) {
    std::lock_guard<std::mutex> guard(queuesLock);
    int joined = 0;
    try {
        for (int i = 0; i < queueCount; i++) {
            if (!writerCanWrite(i, medium, speed)) continue;
            queues[static_cast<size_t>(i)]->add(key, priority);
            joined++;
        }
    } catch (Exception*) {
        // A full queue: the key must not stay in the queues it joined before.
        for (auto& q : queues) q->remove(key);
        // Rethrows the same heap object, so whoever catches it next has to dispose of it.
        throw;
    }
    if (joined == 0)
        throw new Exception(String::tmp->append("No ")
                                ->append(speed)
                                ->append("x ")
                                ->append(medium ? medium : "")
                                ->append(" writer available!"));
    return joined;
}

// The comparison is exact and labels end at 27 characters, so a longer wanted text matches no
// writer. Writers with equal labels are all joined.
int WriterQueues::enqueueForWriter(int key, const char* label, int priority) {
    std::lock_guard<std::mutex> guard(queuesLock);
    const char* wanted = label ? label : "";
    int joined = 0;
    try {
        for (int i = 0; i < queueCount; i++) {
            if (writerLabel(i) != wanted) continue;
            queues[static_cast<size_t>(i)]->add(key, priority);
            joined++;
        }
    } catch (Exception*) {
        for (auto& q : queues) q->remove(key);
        throw;
    }
    if (joined == 0) throw new Exception(String::tmp->append("Writer \"")->append(wanted)->append("\" not available!"));
    return joined;
}

int WriterQueues::claimWriter(int key) {
    std::lock_guard<std::mutex> guard(queuesLock);
    return claimLocked(key, false);
}

int WriterQueues::tryClaimWriter(int key) {
    std::lock_guard<std::mutex> guard(queuesLock);
    return claimLocked(key, true);
}

// The caller holds queuesLock, which is not recursive, so this must not call the public methods. A
// key heading queues 1 and 2 gets 1, the lowest index.
int WriterQueues::claimLocked(int key, bool staysWhenNone) {
    int result = -1;
    for (int i = 0; i < queueCount && result == -1; i++)
        if (queues[static_cast<size_t>(i)]->getRank(key) == 0) result = i;
    // Leaving before the removal loop keeps the key's places, so reserveDevice can go on waiting;
    // claimWriter passes false and loses them all.
    if (result == -1 && staysWhenNone) return -1;
    for (int i = 0; i < queueCount; i++) {
        Queue& q = *queues[static_cast<size_t>(i)];
        if (i == result)
            // Its writer is busy with it now: no later priority goes before it.
            q.hold(key);
        else
            q.remove(key);
    }
    return result;
}

int WriterQueues::countWriters(const char* medium, int speed) {
    std::lock_guard<std::mutex> guard(queuesLock);
    int n = 0;
    for (int i = 0; i < queueCount; i++)
        if (writerCanWrite(i, medium, speed)) n++;
    return n;
}

bool WriterQueues::writerCanWrite(int i, const char* medium, int speed) {
    int count = configuredWriters();
    if (i < 0 || i >= count) return false;
    const Config* c = theConfig;
    const char* m = (medium == nullptr || *medium == '\0') ? "CD-R" : medium;
    // Speed 0 asks for at least 1, otherwise a writer with speed 0 for the medium, meaning it
    // cannot write it, would match.
    int s = speed == 0 ? 1 : speed;
    const WriterRecord& w = c->writers[i];
    // A plain "CD" or "DVD" request goes to a specialised writer only while no generic writer is
    // configured.
    if ((std::strcmp(m, "CD") == 0 || std::strcmp(m, "DVD") == 0) && !isGeneric(w)) {
        for (int k = 0; k < count; k++)
            if (isGeneric(c->writers[k])) return false;
    }
    // A writer with speed 16 for the medium serves requests for 8 and 16 but not 24; an unknown
    // medium name matches nothing.
    for (int t = 0; t < MediaTypes::kCount; t++)
        if (std::strcmp(m, kMediumNames[t]) == 0) return w.speeds[t] >= s;
    return false;
}

std::string WriterQueues::writerLabel(int i) {
    if (i < 0 || i >= configuredWriters()) return std::string();
    const WriterRecord& w = theConfig->writers[i];
    std::string label = std::to_string(w.number) + " " + w.name.str();
    if (label.size() > 27) label.resize(27);
    return label;
}

// Connection 20000005 wraps to 5, so index 7 gives 507. The largest key is 1999999999, and index
// must stay within 0 .. 99 or it runs into the next connection's keys.
int WriterQueues::writerKey(int connectionNumber, int index) {
    // Connection numbers only grow; wrapping them keeps the key inside int
    // (two jobs 20 million connections apart do not wait at the same time).
    int n = connectionNumber % 20000000;
    if (n < 0) n = -n;
    return n * kKeysPerConnection + index;
}

// Connection 0 gives -1 and connection 5 gives -501; without the final -1, connection 0 would
// share key 0 with its writer.
int WriterQueues::readerKey(int connectionNumber) { return -writerKey(connectionNumber, 0) - 1; }

WriterQueues* WriterQueues::get() {
    WriterQueues* q = current.load();
    if (q != nullptr) return q;
    std::lock_guard<std::mutex> guard(instanceLock());
    // Looked at again under the lock, because another thread may have installed the queues since
    // the first load.
    q = current.load();
    if (q == nullptr) {
        install(std::make_unique<WriterQueues>(configuredWriters(), configuredAgingSeconds()));
        q = current.load();
    }
    return q;
}

// Callers hold instanceLock. The pointer is stored before the move, which leaves the parameter
// null.
void WriterQueues::install(std::unique_ptr<WriterQueues> queues) {
    static std::once_flag fifoCheck;
    std::call_once(fifoCheck, [] { Store::burningWithLowFifo = &WriterTable::burningWithLowFifo; });
    current.store(queues.get());
    holder() = std::move(queues);
}

bool buildWriterQueues() {
    Config* c = theConfig;
    if (c == nullptr) return false;
    {
        std::lock_guard<std::mutex> guard(c->errorLock);
        if (c->errorLevel > 99) return false;
    }
    int n = configuredWriters();
    {
        std::lock_guard<std::mutex> guard(instanceLock());
        // The old queues go first: the new ones start empty.
        current.store(nullptr);
        // With current already null, a concurrent get() waits for instanceLock instead of
        // returning the queues destroyed here. Pointers obtained earlier become invalid, so no job
        // may still hold one.
        holder().reset();
        WriterQueues::install(std::make_unique<WriterQueues>(n, configuredAgingSeconds()));
    }
    processLog()->log(5, String::tmp->append("numOfQueues = ")->append(n));
    Store::renew();
    return true;
}
