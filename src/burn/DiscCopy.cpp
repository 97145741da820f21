// The burnCopy job: a master disc in one drive (the reader) copied onto as
// many media in a second drive (the writer) as the client asks for, with
// cdrdao or cdrecord for CDs and growisofs for a DVD.
#include <cstring>
#include <ctime>
#include <string>

#include "burn/BurnJob.h"
#include "burn/Cdrdao.h"
#include "burn/Cdrecord.h"
#include "burn/CdrecordArgs.h"
#include "burn/MediumInspection.h"
#include "burn/WriterQueues.h"
#include "burn/WriterReservation.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "config/MediaTypes.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Text.h"

namespace {

// A copy that makes no progress for this long has hung.
constexpr int kCopySilence = 3600;
constexpr int kEjectSeconds = MediumInspection::kQuerySeconds;

using Text::startsWith;

// Reads one line of a copying tool; silence beyond the limit ends the tool.
char* copyLine(Process& tool, const char* name) {
    return tool.readLineWithin(kCopySilence, (std::string(name) + " timeout").c_str());
}

}  // namespace

// Opens the reader's tray with cdrecord. Without a valid readerIndex it does nothing, so callers
// may use it before a reader is chosen. A tool silent for kEjectSeconds is terminated and that
// error dropped, but a failure to start still reaches the caller.
void BurnJob::ejectReader() {
    if (readerIndex < 0 || readerIndex >= theConfig->writerCount) return;
    Cdrecord cd(readerIndex, nullptr);
    cd.addArg("-eject");
    cd.logArgs();
    cd.start(nullptr, false);
    cd.closeStdin();
    try {
        while (cd.readLine(kEjectSeconds) != nullptr) {
        }
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        cd.terminate();
    }
    // Collected after a normal end and after terminate alike; the value is ignored, so a failed
    // eject does not fail the job.
    cd.getResult();
}

// Copies disc to disc with cdrdao. The thread's own slot is the writer; the reader's slot is
// reached through readerIndex, which burnCopyCommand must have set. Throws when cdrdao ends with a
// nonzero result.
void BurnJob::run_cdrdaoCopy() {
    WriterSlot& slot = currentWriterSlot();
    int writer = MediumInspection::writerIndex(*this);
    WriterSlot& reader = WriterTable::entry(readerIndex);
    Log* log = processLog();
    slot.jobStart = time(nullptr);
    slot.fifoPercent = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::kWriting;
    log->log(4, "Server::run_cdrdaoCopy");

    Cdrdao cd(theConfig->getToolPath("cdrdao"), &slot.medium);
    cd.addArg("copy");
    cd.addArg("-n");
    std::string extra = theConfig->getActiveValue("cdrdaoArgs")->c_str();
    // The placeholder is five characters long and only its first occurrence is replaced, before
    // the text is split into arguments: with writer 1, "${ID}" becomes "1".
    size_t id = extra.find("${ID}");
    if (id != std::string::npos) extra.replace(id, 5, std::to_string(writer));
    for (const std::string& a : CdrecordArgs::pieces(extra.c_str())) cd.addArg(a.c_str());
    if (options.laserOff || !theConfig->laser) cd.addArg("--simulate");
    cd.addArg("--speed");
    // A speed of 0 or less in the job means the configured default.
    cd.addArg("%d", options.speed > 0 ? options.speed : theConfig->getActiveInt("defaultSpeed"));
    cd.addArg("-v");
    cd.addArg("2");
    cd.addArg("--source-device");
    cd.addArg(theConfig->writers[readerIndex].device.c_str());
    cd.addArg("--device");
    cd.addArg(theConfig->writers[writer].device.c_str());
    cd.logArgs();
    cd.setOutputLog(nextToolLogName().c_str());
    cd.start(nullptr, false);
    cd.closeStdin();
    std::string lastError;
    while (char* line = copyLine(cd, "cdrdao")) {
        sendMessage("CDRECORD", "%s", line);
        // The prefix is 7 characters long. A later error line replaces an earlier one, so the
        // exception below carries the last.
        if (startsWith(line, "ERROR: ")) lastError = line + 7;
        if (cd.lineKind == 1) {
            sendMessage("HINT", "Track 01: %d of %d", cd.writtenMB, cd.totalMB);
            // A total of 0 counts as finished, which also avoids a division by zero. Otherwise the
            // integer division rounds down: 300 of 700 MB gives 42.
            slot.percentDone = cd.totalMB == 0 ? 100 : cd.writtenMB * 100 / cd.totalMB;
            slot.fifoPercent = cd.buffer;
            reader.percentDone = slot.percentDone.load();
        }
    }
    // A copy cdrdao gave up on is no copy.
    int result = cd.getResult();
    if (result != 0) {
        log->log(1, String::tmp->append("result of cdrdao = ")->append(result));
        if (lastError.empty()) throw new Exception("cdrdao failed");
        throw new Exception(String::tmp->append("cdrdao failed: ")->append(lastError.c_str()));
    }
}

// Copies the reader's disc with cdrecord, reading the source as if its device file were an image.
// It needs readerIndex as run_cdrdaoCopy does, and throws cdrecord's first error text when the
// result is not 0.
void BurnJob::run_cdrecordCopy() {
    WriterSlot& slot = currentWriterSlot();
    int writer = MediumInspection::writerIndex(*this);
    WriterSlot& reader = WriterTable::entry(readerIndex);
    MediumRecord& m = slot.medium;
    slot.jobStart = time(nullptr);
    slot.fifoPercent = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::kWriting;
    processLog()->log(4, "Server::run_cdrecordCopy");

    Cdrecord cd(writer, &m);
    for (const std::string& a : CdrecordArgs::pieces(theConfig->getActiveValue("cdrecordArgs")->c_str()))
        cd.addArg(a.c_str());
    // Passed only when both the configuration and the medium's record allow it.
    if (theConfig->getActiveBoolean("useBurnFree") && m.burnFree) cd.addArg("driveropts=burnfree");
    if (options.laserOff || !theConfig->laser) cd.addArg("-dummy");
    std::string grace = CdrecordArgs::graceTime();
    if (!grace.empty()) cd.addArg(grace.c_str());
    if (options.closeCD == 0) cd.addArg("-multi");
    cd.addArg(CdrecordArgs::speed(options).c_str());
    cd.addArg("-v");
    // A device file has no useful length of its own, so cdrecord is told to take the track size
    // from the ISO 9660 file system. The option applies to the track that follows and must stand
    // before it.
    cd.addArg("-isosize");
    cd.addArg(theConfig->writers[readerIndex].deviceFile.c_str());
    cd.logArgs();
    cd.setOutputLog(nextToolLogName().c_str());
    cd.start(nullptr, false);
    cd.closeStdin();
    while (char* line = copyLine(cd, "cdrecord")) {
        sendMessage("CDRECORD", "%s", line);
        reportCdrecordProgress(cd, line, slot);
        // The status page shows the copy's progress on the reader too.
        if (cd.lineKind == 2) reader.percentDone = slot.percentDone.load();
    }
    if (cd.getResult() != 0) {
        const char* text = cd.firstErrorText();
        throw new Exception(text != nullptr ? text : "unknown cdrecord error");
    }
    if (m.singleSession) sendMessage("HINT", "%s", "CD was closed");
}

// Reserves the reader, lets the client insert the master, then reserves the writer and makes the
// copies one after another. The first copy that fails ends the job, and both drives are given
// back.
void BurnJob::burnCopyCommand() {
    Log* log = processLog();
    WriterQueues* queues = WriterQueues::get();
    const int readerQueueKey = readerKey();
    const int writerQueueKey = writerKey(0);
    // Given back in this order however the copy ends: the writer, then the reader.
    WriterReservation readerReservation(*this, readerQueueKey);
    // Locals are destroyed in reverse order of declaration, so declaring the writer's reservation
    // second gives it back first.
    WriterReservation writerReservation(*this, writerQueueKey);
    try {
        queues->enqueueForMedium(readerQueueKey, "CD", 1, options.priority);
        readerReservation.reserve();
        // ownedIndex finds the drive through this thread's ownership, so it has to be read before
        // disown below.
        readerIndex = WriterTable::ownedIndex();
        if (readerIndex < 0) throw new Exception("Internal error: Has no reader");
        // The reader stays reserved, but only the writer is this thread's.
        WriterTable::entry(readerIndex).disown();
        ejectReader();

        enqueueForOptions(writerQueueKey);
        writerReservation.reserve();
        // Taken only now: the reader was disowned and the writer reserved, so the current slot is
        // the writer's.
        WriterSlot& slot = currentWriterSlot();
        WriterSlot& reader = WriterTable::entry(readerIndex);
        slot.jobStart = time(nullptr);
        const WriterRecord& source = theConfig->writers[readerIndex];
        sendMessage("INFO", String::tmp->append("Please insert the master CD into the drive No. ")
                                ->append(source.number)
                                ->append(" (")
                                ->append(source.name)
                                ->append(")!"));

        for (int i = 1; i <= options.copies; ++i) {
            const char* tool = "cdrecord";
            const char* code = "C";
            cancelAll = false;
            // The choice of tool below depends on the medium type in the slot, so the medium has
            // to be there first.
            waitForMedium();
            log->log(5, "Choosing command...");
            try {
                if (MediaTypes::writtenByGrowisofs(slot.medium.mediumType.c_str())) {
                    tool = "growisofs";
                    code = "CD";
                    sendMessage("HINT", "%s", "cdrecord started");
                    reader.state = WriterSlot::kReading;
                    log->log(5, String::tmp->append("Choosing command... ")->append(tool));
                    // Tells growisofs() to take the reader's device as its source; such a copy
                    // always starts a new disc and never appends.
                    sourceKind = 0;
                    writeDVD(tool);
                } else {
                    if (options.blankTOC) {
                        sendMessage("HINT", "%s", "blanking TOC");
                        // Blanking comes before the reader is shown as reading, as the master is
                        // not used yet.
                        run_cdrecordBlank("fast");
                    }
                    sendMessage("HINT", "%s", "cdrecord started");
                    reader.state = WriterSlot::kReading;
                    if (theConfig->getActiveBoolean("cdrdao")) {
                        tool = "cdrdao";
                        run_cdrdaoCopy();
                    } else {
                        run_cdrecordCopy();
                    }
                }
                // A cdrdao copy without a data track, such as an audio CD, is not verified; the
                // copies of the other tools are verified whenever the job asks for it.
                if (options.verify && (strcmp(tool, "cdrdao") != 0 || slot.medium.hasDataTrack)) verify();
            } catch (Exception* raw) {
                ExceptionPtr failure(raw);
                try {
                    // An error here is dropped so that the copy's own failure is the one logged
                    // and thrown on.
                    readTOC();
                } catch (Exception* other) {
                    ExceptionPtr ignored(other);
                }
                logSession(code, String::tmp->append(failure->getMessage()));
                // release hands the object to the outer handler; otherwise leaving this block
                // would delete it while it is in flight.
                throw failure.release();
            }
            logSession(code, String::tmp->append("OK"));
            ejectIgnoringErrors("eject failed: ");
            String* done = String::tmp->append(tool)->append(" success");
            // With three copies, the second logs "cdrecord success (copy 2)"; a single copy gets
            // no suffix.
            if (options.copies > 1) done->append(" (copy ")->append(i)->append(")");
            log->log(3, done);
        }
        ejectReader();
        replyOk("cdrecord success");
        writerReservation.release();
        readerReservation.release();
        readerIndex = -1;
    } catch (Exception* raw) {
        ExceptionPtr failure(raw);
        if (writerReservation.isReserved()) {
            try {
                // The writer's tray is opened only if a disc is in it, and errors are dropped to
                // keep the original failure.
                if (noDisc(false) == 0) ejectIgnoringErrors("eject failed: ");
            } catch (Exception* other) {
                ExceptionPtr e(other);
            }
            // Freed before the reader's tray is opened, so a waiting job need not wait for that
            // too.
            writerReservation.release();
        }
        if (readerReservation.isReserved()) {
            try {
                ejectReader();
            } catch (Exception* other) {
                ExceptionPtr e(other);
            }
        }
        // Reached also when the writer was released above or never reserved, so release has to
        // accept repeated calls.
        writerReservation.release();
        readerReservation.release();
        // An index left over would let a later ejectReader open a drive this job no longer holds.
        readerIndex = -1;
        throw failure.release();
    }
}
