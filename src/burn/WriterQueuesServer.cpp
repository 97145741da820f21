// The operations of a command session that wait for, reserve and use the
// writers: the wait in a queue, the reservation, one job with one writer,
// the copies of a burnSession over several writers, and the writer table's
// side of the client listener and of the job status lines.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "burn/BurnJob.h"
#include "burn/DataTree.h"
#include "burn/Worker.h"
#include "burn/WriterQueues.h"
#include "burn/WriterReservation.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "config/MediaTypes.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "store/Session.h"

int BurnJob::writerKey(int index) const { return WriterQueues::writerKey(connectionNumber, index); }

int BurnJob::readerKey() const { return WriterQueues::readerKey(connectionNumber); }

namespace {

// A CD can hold no file over 4 GiB (nor ISO 9660 describe one): such a job
// is refused before it waits for a writer and a disc.
void refuseHugeFileOnCD(Session* session, const BurnOptions& options) {
    if (MediaTypes::writtenByGrowisofs(options.medium.c_str())) return;
    std::string first;
    {
        std::lock_guard<std::recursive_mutex> walk(session->trackLock());
        const FilePath* track = session->firstTrack();
        if (track == nullptr) return;
        first = track->str();
    }
    if (DataTree::survey(first).largest > DataTree::kIsoFileLimit)
        throw new Exception("a file over 4 GiB does not fit on a CD: choose a DVD or BD medium");
}

}  // namespace

bool BurnJob::waitForService(Queue& queue, int wanted, int key) {
    Log* log = processLog();
    log->log(2, String::tmp->append("Server::waitForService ")->append(wanted));
    // Registered before the first look, so no move of the queue is missed.
    QueueWaiter waiter;
    int rank = queue.getRank(key);
    int last = rank + 1;
    bool cancelled = false;
    // The writers' status goes out once a second, as when every round of
    // this wait took a second; a move of the queue ends a round early.
    bool statusShown = false;
    auto statusSent = std::chrono::steady_clock::now();
    while (rank > wanted) {
        if (rank >= Queue::kAbsent) {
            // Nothing would ever move a key that waits nowhere up; an
            // offline job could not even be cancelled.
            log->log(1, String::tmp->append("Server::waitForService: key ")->append(key)->append(" waits in no queue"));
            return true;
        }
        // Higher priorities that come later, or older jobs that aged past
        // it, push a key back: its client hears every change of its rank.
        if (rank != last) {
            log->log(3, String::tmp->append("Server::waitForService")
                            ->append(" until ")
                            ->append(wanted + 1)
                            ->append(" now ")
                            ->append(rank + 1));
            sendMessage("HINT", String::tmp->append("rank ")->append(rank - wanted));
        }
        if (options.burnOffline) {
            waiter.wait(1000);
            // Nobody listens to an offline job's client: only a cancel
            // through the job registry can end its wait.
            cancelled = cancelAll.load();
        } else {
            auto now = std::chrono::steady_clock::now();
            if (!statusShown || now - statusSent >= std::chrono::seconds(1)) {
                sendWriterStatus();
                statusShown = true;
                statusSent = now;
            }
            cancelled = wasCancelled(1) || connectionCancelled();
            waiter.reset();
            // Only the command thread waits for client lines; a worker's
            // listener answers at once and must not poll without a pause.
            if (!cancelled && std::this_thread::get_id() != commandThread) waiter.wait(1000);
        }
        last = rank;
        rank = queue.getRank(key);
        if (rank > wanted && cancelled) {
            log->log(2, "Server::waitForService cancelled");
            return true;
        }
    }
    if (cancelled) {
        log->log(2, "Server::waitForService cancelled");
        return true;
    }
    log->log(2, String::tmp->append("Server::waitForService ")->append(rank)->append(" <= ")->append(wanted));
    return false;
}

void BurnJob::reserveDevice(int key) {
    WriterQueues* queues = WriterQueues::get();
    int i = -1;
    // A higher priority that joins between the look at the rank and the
    // claim goes first: the job waits on.
    while (i < 0) {
        if (waitForService(*queues, 0, key))
            throw new CancelledException(
                String::tmp->append("waiting for ")->append(key < 0 ? "reader" : "writer")->append(" cancelled"));
        if (queues->getRank(key) >= Queue::kAbsent) throw new Exception("Internal error: Has no writer");
        i = queues->tryClaimWriter(key);
    }
    WriterSlot& entry = WriterTable::entry(i);
    if (entry.state.load() != WriterSlot::kFree)
        processLog()->log(1, String::tmp->append("FIXME: Server::reserveDevice ")->append(key)->append(" ")->append(i));
    std::string who = user + "@" + peerName;
    entry.takeForCaller(&reporter, who);
    entry.reservedUntil.store(time(nullptr) + static_cast<time_t>(theConfig->getActiveInt("waitForCD")) * 60);
    entry.state.store(WriterSlot::kReserved);
    entry.clearPendingLine();
    if (i < theConfig->writerCount) theConfig->prepareDevice(theConfig->writers[i].deviceFile.c_str());
}

WriterSlot& BurnJob::currentWriterSlot() {
    int i = WriterTable::ownedIndex();
    if (i < 0) throw new Exception("Internal error: Has no writer");
    return WriterTable::entry(i);
}

void BurnJob::enqueueForOptions(int key) {
    WriterQueues* queues = WriterQueues::get();
    if (!options.writer.isEmpty())
        queues->enqueueForWriter(key, options.writer.c_str(), options.priority);
    else
        queues->enqueueForMedium(key, options.medium.c_str(), options.speed, options.priority);
}

void BurnJob::runWithWriter(int key) {
    // A job that ends by an exception must not keep its writer either.
    WriterReservation writer(*this, key);
    enqueueForOptions(key);
    writer.reserve();
    jobWithWriter();
}

void BurnJob::burnCopies() {
    burnStartTime = time(nullptr);
    {
        std::lock_guard<std::mutex> guard(copiesLock);
        copiesMade = 0;
        copiesToDo = options.copies;
        copiesError.clear();
    }
    if (session == nullptr || (session->getFiles() == 0 && session->getTracks() == 0))
        throw new Exception("empty session");
    refuseHugeFileOnCD(session, options);
    int n = WriterQueues::get()->countWriters(options.medium.c_str(), options.speed);
    int count = std::min(n, std::min(options.copies, maxWorkers));
    if (count > 20) count = 20;
    workerCount = count;
    cancelAll = false;
    if (count < 2) {
        try {
            runWithWriter(writerKey(0));
        } catch (Exception*) {
            workerCount = 0;
            throw;
        }
        workerCount = 0;
        replyOk("cdrecord success");
        return;
    }
    for (int k = 0; k < count; k++) workerDone[k] = false;
    for (int k = 0; k < count; k++) {
        auto* worker = new Worker(this, writerKey(k));
        // A worker that could not be started is gone already (and logged):
        // nobody would ever set its flag.
        if (!worker->start()) workerDone[k] = true;
    }
    // The workers use this connection until they are done, so the command
    // thread must not leave before them, whatever the client does.
    for (int k = 0; k < count; k++) {
        while (!workerDone[k].load()) {
            bool ended = false;
            try {
                ended = wasCancelled(1);
            } catch (Exception* raw) {
                ExceptionPtr e(raw);
                processLog()->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
                ended = true;
            }
            // A client that has gone answers every call at once.
            if (ended) sleep(1);
        }
    }
    cancelAll = false;
    workerCount = 0;
    int made;
    std::string failure;
    {
        std::lock_guard<std::mutex> guard(copiesLock);
        made = copiesMade;
        failure = copiesError;
    }
    // A worker's failure went no further than its own 401 line; the answer
    // must still say that the client did not get all its copies.
    if (made < options.copies) {
        if (failure.empty())
            throw new Exception(String::tmp->append("only ")
                                    ->append(made)
                                    ->append(" of ")
                                    ->append(options.copies)
                                    ->append(" copies made"));
        throw new Exception(String::tmp->append(failure));
    }
    replyOk("cdrecord success");
}
