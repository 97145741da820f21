// Verification of a written disc with Didazedez, the readcd runs that wake
// a drive up or read a disc sector by sector, and the readImage job that
// reads a disc into an image track of the session.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "burn/BurnJob.h"
#include "burn/ChecksumReport.h"
#include "burn/MediumInspection.h"
#include "burn/WriterQueues.h"
#include "burn/WriterReservation.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "store/Session.h"
#include "sys/Process.h"
#include "sys/ScratchFiles.h"
#include "sys/ToolOutputLines.h"

namespace {

constexpr int kReadcdSeconds = 120;
constexpr int kSector = 2048;
// Didazedez may work silently for long on a slow disc, but not for ever.
constexpr int kVerifySilence = 3600;

// The speed the writer's configuration holds for reading CDs.
int cdSpeed(int index) {
    // speeds[0] is read only when the record counts at least one speed. With 0, verify() leaves
    // out its speed limit, while the readcd runs pass "speed=0".
    const WriterRecord& w = theConfig->writers[index];
    return w.number > 0 ? w.speeds[0] : 0;
}

// readcd runs in simulation mode too, as readcdSimulationPath (readcd-dummy,
// which reads the virtual drives). Skipping it there would answer success
// for an image that was never read.
const char* readcdPath() { return theConfig->getToolPath("readcd"); }

// Least significant byte first: 10 27 00 00 (hex) gives 10000. The top byte is made unsigned
// before the shift, since a value of 128 or more would not fit a signed int.
unsigned le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24; }
unsigned le16(const unsigned char* p) { return p[0] | p[1] << 8; }

}  // namespace

// Compares the disc in the owned writer with the session's first track or, for a disc copy, with
// the disc in the reader. Returns quietly when there is nothing to compare, after a cancel and on
// success; a difference or a failed tool ends in an exception. The error texts stay in
// ChecksumReport::lastVerification().
void BurnJob::verify() {
    Log* log = processLog();
    log->log(3, "Server::verify()");
    if (options.laserOff || !theConfig->laser) return;
    std::string source;
    bool tree = false;
    // A disc copy compares with the master in the reader, even when the
    // connection has a session open.
    if (readerIndex < 0 && session != nullptr) {
        {
            // Other workers of this connection walk the tracks too.
            std::lock_guard<std::recursive_mutex> walk(session->trackLock());
            const FilePath* track = session->firstTrack();
            if (track == nullptr) return;
            source = track->str();
        }
        struct stat st;
        tree = stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // A track that is not a directory is compared only when its path contains ".iso"; others
        // end here before the slot's state is touched.
        if (!tree && source.find(".iso") == std::string::npos) return;
    } else {
        // Also reached without a session and without a reader, so the index is checked before it
        // is used on the writers table.
        if (readerIndex < 0 || readerIndex >= theConfig->writerCount)
            throw new Exception("Internal error: Has no reader");
        source = theConfig->writers[readerIndex].deviceFile.str();
    }
    WriterSlot& slot = currentWriterSlot();
    int writer = MediumInspection::writerIndex(*this);
    MediumRecord& m = slot.medium;
    slot.percentDone = 0;
    slot.state = WriterSlot::kVerifying;
    sendMessage("HINT", "%s", "verifying");
    // A false flag skips the reload for one verification only, as the other branch sets it again.
    if (reloadBeforeVerify) {
        sendMessage("HINT", "%s", "reload medium");
        ejectIgnoringErrors("eject failed: ");
        loadMedium();
        sendMessage("HINT", "%s", "reload medium done");
    } else {
        reloadBeforeVerify = true;
    }
    try {
        // This short read only wakes the drive. Its failure is logged and the comparison still
        // runs, so that Didazedez decides the outcome.
        run_readcd();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        log->log(2, String::tmp->append("run_readcd(): ")->append(e->getMessage()));
    }

    Process dz(theConfig->getToolPath("verify"));
    int speed = cdSpeed(writer);
    if (speed > 0) dz.addArg("maxSpeed=%d", speed);
    dz.addArg(source.c_str());
    dz.addArg(theConfig->writers[writer].deviceFile.c_str());
    // Where Didazedez looks for its cancel marker.
    dz.setEnv("BURNERD_RUNTIME_DIR", ScratchFiles::runtimeDirectory().c_str());
    dz.logArgs();
    dz.setOutputLog(nextToolLogName().c_str());
    dz.start(nullptr, false);
    dz.closeStdin();

    ChecksumReport::Findings& findings = ChecksumReport::lastVerification();
    // Clears the findings of the previous run, which would otherwise be mixed with this one's.
    findings = ChecksumReport::Findings();
    long long totalKB = 0;
    // A first estimate for the percentage until Didazedez names a total: 1000 blocks of 2048 bytes
    // give 1000 * 4 / 2 = 2000 KB.
    if (m.blocksFree > m.blocksRemaining)
        totalKB = (static_cast<long long>(m.blocksFree - m.blocksRemaining) * (m.sectorSize / 512)) / 2;
    int errors = 0;
    bool cancelled = false;
    std::string lastLine;
    time_t lastOutput = time(nullptr);
    for (;;) {
        char* raw = nullptr;
        try {
            // Short waits, so that a cancel is heard while Didazedez is silent.
            raw = dz.readLine(1);
        } catch (Exception* e) {
            // The test comes before ExceptionPtr takes ownership, so an exception that is passed
            // on is not destroyed here.
            if (!isTimeout(e)) throw;
            ExceptionPtr held(e);
            // Measured from the last line received, not from the start, so a long run that keeps
            // reporting is not stopped.
            if (time(nullptr) - lastOutput > kVerifySilence) {
                dz.terminate();
                throw new Exception("Didazedez timeout");
            }
            // The request goes out once, and the loop then reads on until Didazedez closes its
            // output. The same check below the line handling serves a run whose steady output
            // never lets readLine() time out.
            if (!cancelled && wasCancelled(0)) {
                log->log(5, "cancelling Didazedez...");
                dz.requestCancel();
                cancelled = true;
            }
            continue;
        }
        if (raw == nullptr) break;
        lastOutput = time(nullptr);
        const std::string text(raw);
        const char* line = text.c_str();
        if (*line != '\0') sendMessage("Didazedez", "%s", line);
        const DidazedezLine dl = DidazedezLine::parse(line);
        if (dl.kind == DidazedezLine::kTotal) {
            if (dl.hasTotal) totalKB = dl.totalMB * 1024;
            // Keeps the divisor of the percentage above zero for a total of 0 MB.
            if (totalKB == 0) totalKB = 1024;
        } else if (dl.kind == DidazedezLine::kProgress) {
            // 102400 is 100 percent times 1024 KB per MB: 350 MB of 716800 KB gives 50. An
            // estimate that is too small can push the value past 100, and halving brings it back
            // into range, so 150 is shown as 75.
            long long p = totalKB > 0 ? static_cast<long long>(dl.mb) * 102400 / totalKB : dl.mb;
            while (p > 100) p /= 2;
            sendMessage("HINT", "%s %d", "percentDone", static_cast<int>(p));
            slot.percentDone = static_cast<int>(p);
        } else if (dl.kind == DidazedezLine::kError) {
            ++errors;
            // Only the stored texts are capped; errors goes on counting, so the number in the
            // exception is the full one.
            if (findings.errors.size() < 10000)
                findings.errors.push_back(text.compare(0, 7, "error: ") == 0 ? text.substr(7) : text);
            lastLine = text;
            if (theConfig->logLevel <= 4) log->log(2, String::tmp->append(line));
        } else {
            lastLine = text;
        }
        if (!cancelled && wasCancelled(0)) {
            log->log(5, "cancelling Didazedez...");
            dz.requestCancel();
            cancelled = true;
        }
    }
    int result = dz.getResult();
    // Results 0 and 1 both count as a completed comparison, so the findings can be complete
    // although differences were found.
    findings.finished = !cancelled && (result == 0 || result == 1);
    // For a tree the number of error lines decides, even after a cancel. For an image or a disc
    // copy the result code and the last line decide.
    if (errors > 0 && tree) throw new Exception(String::tmp->append(errors)->append(" verify errors"));
    if (lastLine.find("No medium found") != std::string::npos) cancelled = true;
    if (cancelled || result == 0) return;
    throw new Exception(String::tmp->append(lastLine.empty() ? "Didazedez failed" : lastLine.c_str()));
}

// Reads the start of the disc into a scratch file, which is deleted both after a failed read and
// after the normal end. Needs a writer owned by the calling thread.
void BurnJob::run_readcd() {
    processLog()->log(2, "Server::run_readcd");
    int writer = MediumInspection::writerIndex(*this);
    const std::string scratch = ScratchFiles::runtimePath("CD-" + std::to_string(writer) + "-S0");
    ScratchFiles::freshFile(scratch);
    Process readcd(readcdPath());
    readcd.addArg(String::tmp->append("dev=")->append(theConfig->writers[writer].device));
    readcd.addArg("speed=%d", cdSpeed(writer));
    readcd.addArg("sectors=0-1");
    readcd.addArg(("f=" + scratch).c_str());
    readcd.logArgs();
    readcd.setOutputLog(nextToolLogName().c_str());
    readcd.start(nullptr, false);
    readcd.closeStdin();
    // The lines themselves are not used; reading them shows when readcd ends and limits each wait
    // to kReadcdSeconds.
    for (;;) {
        char* line = nullptr;
        try {
            line = readcd.readLineWithin(kReadcdSeconds, "readcd timeout");
        } catch (Exception*) {
            unlink(scratch.c_str());
            throw;
        }
        if (line == nullptr) break;
    }
    int result = readcd.getResult();
    unlink(scratch.c_str());
    if (result != 0) throw new Exception("readcd failed");
}

// Works in two modes. A count of 0 reads the first 32 sectors and returns the volume size in
// 2048-byte sectors, or 0 when no volume descriptor is found. A count above 0 appends the sectors
// to the session's current track, reports progress and returns 0.
int BurnJob::run_readcd(int start, int count) {
    Log* log = processLog();
    log->log(2, String::tmp->append("Server::run_readcd(")->append(start)->append(", ")->append(count)->append(")"));
    if (count > 0 && (session == nullptr || session->getCurrentTrack() == nullptr))
        throw new Exception("no open session");
    int writer = MediumInspection::writerIndex(*this);
    // 32 sectors are enough for measuring, because an ISO 9660 volume has its descriptors from
    // sector 16 on.
    long long end = static_cast<long long>(start) + (count == 0 ? 32 : count);
    Process readcd(readcdPath());
    readcd.addArg(String::tmp->append("dev=")->append(theConfig->writers[writer].device));
    readcd.addArg("speed=%d", cdSpeed(writer));
    readcd.addArg("sectors=0-%lld", end);
    readcd.addArg("f=-");
    readcd.logArgs();
    readcd.setOutputLog(nextToolLogName().c_str());
    readcd.start(nullptr, true);
    readcd.closeStdin();

    long long size = 0;
    int sectors = 0;
    double last = 0;
    unsigned char sector[kSector];
    int filled = 0;
    bool errOpen = true;
    for (;;) {
        // poll() ignores a descriptor of -1, which is how a closed standard error drops out of the
        // wait.
        struct pollfd fds[2] = {{readcd.stdoutFd(), POLLIN, 0}, {errOpen ? readcd.stderrFd() : -1, POLLIN, 0}};
        int n;
        do {
            n = poll(fds, 2, kReadcdSeconds * 1000);
        } while (n < 0 && errno == EINTR);
        // Output on either pipe ends the wait, so the limit applies to complete silence and not to
        // the whole read.
        if (n <= 0) {
            readcd.terminate();
            throw new Exception("readcd timeout");
        }
        if (errOpen && fds[1].revents != 0) {
            // readcd's messages are not needed; a progress text without a
            // line end must not hold up the sectors, so they are read raw.
            char drop[4096];
            ssize_t k;
            do {
                k = read(readcd.stderrFd(), drop, sizeof drop);
            } while (k < 0 && errno == EINTR);
            // A closed pipe stays ready in poll(); kept in the set, it would make the loop spin.
            if (k <= 0) errOpen = false;
        }
        if (fds[0].revents == 0) continue;
        int got = readcd.readRaw(sector + filled, kSector - filled);
        if (got == 0) break;
        if (got < 0) continue;
        filled += got;
        // A pipe delivers pieces of any length, so the sector is handled only once all 2048 bytes
        // are there: after 1500 bytes the next read asks for 548.
        if (filled < kSector) continue;
        filled = 0;
        if (count == 0) {
            // The primary volume descriptor names the size of the volume.
            if (size == 0 && sector[0] == 1 && memcmp(sector + 1, "CD001", 5) == 0) {
                // Volume size in blocks times block size, in sectors: 1000 blocks of 2048 bytes
                // give 1000, logged as 2000 KB. The product is formed in 64 bits, as both factors
                // come from the disc.
                size = static_cast<long long>(le32(sector + 80)) * le16(sector + 128) / kSector;
                log->log(3, String::tmp->append("size = ")->append(size * 2)->append(" KB"));
                std::string id(reinterpret_cast<const char*>(sector + 40), 32);
                while (!id.empty() && (id.back() == ' ' || id.back() == '\0')) id.pop_back();
                log->log(3, String::tmp->append("volume ID = ")->append(id.c_str()));
            }
        } else {
            BufferInputStream in(reinterpret_cast<const char*>(sector), kSector);
            session->putTrackData(&in, kSector);
            ++sectors;
            double p = sectors * 100.0 / count;
            if (p >= last) {
                sendMessage("HINT", "%s %f", "percentDone", p);
                last = p;
            }
        }
    }
    // The end of the pipe alone does not prove success, since a readcd that broke off closes it
    // too.
    if (readcd.getResult() != 0) throw new Exception("readcd failed");
    // The size comes from the disc. Refusing more than 1073741823 sectors keeps the conversion to
    // int in range.
    if (size > 0x7fffffff / 2) throw new Exception("readcd failed");
    return static_cast<int>(size);
}

// Waits in the queue for a writer, measures the disc and then copies it into the session's current
// track. The reservation is declared outside the try block, so the writer is still held while the
// handler checks and ejects the disc.
void BurnJob::readImageCommand() {
    Log* log = processLog();
    const int key = writerKey(0);
    // Whatever step fails, the writer is free for the next job.
    WriterReservation writer(*this, key);
    try {
        WriterQueues::get()->enqueueForMedium(key, options.medium.c_str(), 1, options.priority);
        writer.reserve();
        // Reset only after the wait for the writer is over, before the steps that read the disc.
        cancelAll = false;
        waitForMedium();
        readTOC();
        sendMessage("HINT", "%s", "cdrecord started");
        WriterSlot& slot = currentWriterSlot();
        slot.state = WriterSlot::kReading;
        // The first run only measures; its result is the sector count for the second, which does
        // the copying.
        int n = run_readcd(0, 0);
        run_readcd(0, n);
        slot.percentDone = 100;
        ejectIgnoringErrors("eject failed: ");
        log->log(3, "readcd success");
        replyOk("readcd success");
    } catch (Exception* raw) {
        ExceptionPtr failure(raw);
        // A failure in the queue or in reserve() leaves no writer to look at, so the drive is
        // touched only when it is held.
        if (writer.isReserved()) {
            try {
                if (noDisc(false) == 0 && theConfig->getActiveBoolean("ejectOnDone"))
                    ejectIgnoringErrors("eject failed: ");
            } catch (Exception* other) {
                // A second failure during the cleanup is dropped, so that the caller receives the
                // first one, which names the cause.
                ExceptionPtr e(other);
            }
        }
        // release() gives up ownership, so the exception outlives failure and belongs to the next
        // handler.
        throw failure.release();
    }
}
