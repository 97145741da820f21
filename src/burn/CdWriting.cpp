// CD writing and blanking with cdrecord: the retrying entry, one writing
// attempt (from an image file or piped from mkisofs on the fly) with its
// progress and fixation estimate, and blanking with its progress estimate.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "burn/BurnJob.h"
#include "burn/Cdrecord.h"
#include "burn/CdrecordArgs.h"
#include "burn/MediumInspection.h"
#include "burn/MkisofsArgs.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "store/Session.h"
#include "sys/Process.h"

namespace {

constexpr int kWriteSilence = 3600;  // seconds without output while writing
constexpr int kFixateRound = 1;      // seconds per estimate round while fixating
constexpr int kMaxFixateRounds = 600;
constexpr int kMkisofsPriority = 97;
constexpr int kBlankSilence = 3600;  // seconds without output while blanking
constexpr int kImagePipeSize = 1 << 20;

int ownIndex(BurnJob* job) { return MediumInspection::writerIndex(*job); }

using Text::startsWith;

// A directory as first track is returned alone, with firstIsTree set; otherwise all track paths
// follow in session order. A session without tracks gives an empty list.
CdrecordArgs::Tracks sessionTracks(BurnJob* job) {
    CdrecordArgs::Tracks tracks;
    if (job->session == nullptr) throw new Exception("no open session");
    // nextTrack() takes no position, so the session itself remembers how far the walk has come.
    // The lock is held to the end so that another walk cannot move that place.
    std::lock_guard<std::recursive_mutex> walk(job->session->trackLock());
    const FilePath* track = job->session->firstTrack();
    if (track == nullptr) return tracks;
    struct stat st;
    // A path that stat cannot read counts as an image file, not as a tree.
    tracks.firstIsTree = stat(track->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    tracks.paths.push_back(track->str());
    if (tracks.firstIsTree) return tracks;
    while ((track = job->session->nextTrack()) != nullptr) tracks.paths.push_back(track->str());
    return tracks;
}

// mkisofs must keep cdrecord's buffer full: real-time round robin, through
// the root gate when the daemon may not set it itself.
void raiseMkisofsPriority(pid_t pid) {
    // For sched_setscheduler a pid of 0 means the caller, so without this test the daemon's own
    // thread would become real-time.
    if (pid <= 0) return;
    struct sched_param param {};
    param.sched_priority = kMkisofsPriority;
    if (sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
    Process gate(theConfig->getActiveValue("rootGatePath")->c_str());
    gate.addArg("setScheduler");
    gate.addArg("%d", (int)pid);
    gate.addArg("RR");
    gate.addArg("%d", kMkisofsPriority);
    // A failure here is only logged: the burn goes on with mkisofs at its ordinary priority.
    if (gate.run() != 0)
        processLog()->log(2, String::tmp->append("Cannot set mkisofs scheduler to RR ")->append(kMkisofsPriority));
}

// The text thrown here is what run_cdrecord() compares to decide on a retry, so a change of
// wording in it can switch a retry off.
[[noreturn]] void throwCdrecordError(const Cdrecord& cd) {
    const char* text = cd.firstErrorText();
    throw new Exception(text != nullptr ? text : "unknown cdrecord error");
}

}  // namespace

// Repeats run_cdrecord2() for two errors only. A power calibration area error reloads the disc and
// tries again, up to three attempts in all; restartWithoutMulti is honoured on the first attempt
// alone. Other errors, and a third calibration error, go on to the caller.
void BurnJob::run_cdrecord() {
    for (int attempt = 1;; ++attempt) {
        try {
            run_cdrecord2();
            return;
        } catch (Exception* raw) {
            const char* t = raw->getMessage();
            if (strstr(t, "power calibration area error") != nullptr && attempt < 3) {
                ExceptionPtr e(raw);
                ejectMedium();
                loadMedium();
            } else if (strcmp(t, "restartWithoutMulti") == 0 && attempt == 1) {
                ExceptionPtr e(raw);
                // The next attempt builds its arguments from options again, which is how this
                // takes effect. The option stays set for the rest of the job.
                options.closeCD = 1;
            } else {
                // Passes the same exception pointer on, so this branch must not hand it to an
                // ExceptionPtr first.
                throw;
            }
        }
        processLog()->log(3, String::tmp->append("Server::run_cdrecord() retry ")->append(attempt));
    }
}

// One writing attempt. It starts cdrecord, with mkisofs feeding its stdin when the image is made
// on the fly, then serves the output of both in one poll loop until cdrecord's output ends.
// Progress goes to the client and the slot on the way; failure is judged by the exit result after
// the loop.
void BurnJob::run_cdrecord2() {
    WriterSlot& slot = currentWriterSlot();
    int writer = ownIndex(this);
    MediumRecord& m = slot.medium;
    Log* log = processLog();
    slot.jobStart = time(nullptr);
    slot.fifoPercent = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::kWriting;
    log->log(4, "Server::run_cdrecord2");

    Cdrecord cd(writer, &m);
    CdrecordArgs::Tracks tracks = sessionTracks(this);
    bool overburn = false;
    for (const std::string& a :
         CdrecordArgs::write(options, m, tracks, theConfig->writers[writer].imageFile.str(), overburn))
        cd.addArg(a.c_str());
    cd.overburnAllowed = overburn;

    const bool onTheFly = tracks.firstIsTree && theConfig->getActiveBoolean("imageOnTheFly");
    // Declared outside the if because the loop below still reads mkisofs's stderr.
    std::optional<Process> mkisofs;
    if (onTheFly) {
        mkisofs.emplace(theConfig->getToolPath("mkisofs"));
        buildMkisofsArgs(this, &*mkisofs);
        mkisofs->closeStdin();
        raiseMkisofsPriority(mkisofs->getPid());
        // The image pipe: with the default 64 KiB the two tools take turns
        // every few sectors; a bigger one lets each move whole megabytes
        // (when the system refuses, the default serves).
        fcntl(mkisofs->stdoutFd(), F_SETPIPE_SZ, kImagePipeSize);
        // cdrecord gets a descriptor of its own while mkisofs keeps the first. Close-on-exec keeps
        // other tools started meanwhile from inheriting the read end and holding the pipe open.
        int image = fcntl(mkisofs->stdoutFd(), F_DUPFD_CLOEXEC, 0);
        if (image < 0) throw new Exception("Cannot pass the image to cdrecord");
        cd.setStdinFd(image);
    }
    cd.logArgs();
    cd.setOutputLog(nextToolLogName().c_str());
    cd.start(nullptr, false);
    // On the fly, stdin carries the image and has to stay open.
    if (!onTheFly) cd.closeStdin();

    bool mkisofsOpen = onTheFly;
    int silentRounds = 0;
    int vanished = 0;
    int cdLines = 0, mkLines = 0;
    bool done = false;
    while (!done) {
        // True while the fixation estimate is below 100. The poll then wakes every second to
        // advance it, and mkisofs is not watched, since its lines would set silentRounds back to
        // 0.
        const bool fixating = slot.state == WriterSlot::kFixating && slot.percentDone <= 99;
        const bool watchMkisofs = mkisofsOpen && !fixating;
        // poll ignores an entry whose descriptor is -1 and leaves its revents at 0.
        struct pollfd fds[2] = {{cd.stdoutFd(), POLLIN, 0}, {watchMkisofs ? mkisofs->stderrFd() : -1, POLLIN, 0}};
        // Lines already read into a buffer do not wake poll, so they are looked for first;
        // otherwise the loop could sleep with output waiting.
        bool cdReady = cd.hasBufferedLine();
        bool mkReady = watchMkisofs && mkisofs->hasBufferedLine();
        if (!cdReady && !mkReady) {
            int n;
            do {
                n = poll(fds, 2, (fixating ? kFixateRound : kWriteSilence) * 1000);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                // Silence is normal while fixating, so each quiet round moves the estimate on
                // instead of failing. With no fixateSeconds known, 240 is used: 60 rounds give 25
                // percent and 240 give 100.
                if (slot.state == WriterSlot::kFixating && silentRounds < kMaxFixateRounds) {
                    ++silentRounds;
                    int estimate = cd.fixateSeconds > 0 ? cd.fixateSeconds : 240;
                    int p = silentRounds * 100 / estimate;
                    if (p > 100) p = 100;
                    slot.percentDone = p;
                    sendMessage("HINT", "%s %d", "percentDone", p);
                    if (p > 99)
                        log->log(5, String::tmp->append("Fixating percent = ")->append(p));
                    else
                        log->debug("fixating", "percent = %d", p);
                    continue;
                }
                throw new Exception("cdrecord timeout");
            }
            // Any event counts, also a hang-up, so that readLine() gets to see the end of the
            // output.
            cdReady = fds[0].revents != 0;
            mkReady = fds[1].revents != 0;
        }
        // mkisofs's messages must be drained even though they are only counted: a full stderr pipe
        // would block it and starve cdrecord of data.
        if (mkReady) {
            do {
                char* line = mkisofs->readLine(kWriteSilence);
                if (line == nullptr) {
                    // A closed pipe stays ready for ever, so watching it further would make the
                    // loop spin.
                    mkisofsOpen = false;
                    break;
                }
                log->debug("imageOTF", "mkisofs %d", ++mkLines);
            } while (mkisofs->hasBufferedLine());
            silentRounds = 0;
        }
        if (!cdReady) continue;
        silentRounds = 0;
        do {
            char* line = cd.readLine(kWriteSilence);
            log->debug("imageOTF", "cdrecord %d", ++cdLines);
            if (line == nullptr) {
                // The end of cdrecord's output ends the outer loop too, whatever mkisofs still has
                // to say.
                done = true;
                break;
            }
            sendMessage("CDRECORD", "%s", line);
            if (reportCdrecordProgress(cd, line, slot)) {
                // told
            } else if (startsWith(line, "Fixating time:")) {
                // At 100 the fixating flag above turns false and poll returns to the long timeout.
                slot.percentDone = 100;
                sendMessage("HINT", "%s %d", "percentDone", 100);
                String* text = String::tmp->append("Fixating speed = ")->append(m.writeSpeed);
                if (m.erasable) text->append(", RW");
                if (m.blocksTotal == m.blocksFree) text->append(", first session");
                log->log(5, text->append(", estimated = ")->append(cd.fixateSeconds));
            } else if (strstr(line, "No such device or address.") != nullptr &&
                       strstr(line, "Cannot send SCSI cmd via ioctl") != nullptr) {
                // Counts over the whole attempt; other lines in between do not reset it. The
                // eleventh such line calls rootGateScsi() once, and the twelfth gives up.
                ++vanished;
                if (vanished == 11) rootGateScsi();
                if (vanished >= 12) {
                    // The drive is gone: what cdrecord still prints means
                    // nothing, and it must not block on a full pipe.
                    cd.terminate();
                    done = true;
                    break;
                }
            }
        } while (cd.hasBufferedLine());
    }

    if (cd.getResult() != 0) throwCdrecordError(cd);
    if (m.singleSession) sendMessage("HINT", "CD was closed");
}

// The order of the tests matters: lineKind, set on cd for the current line, is asked before the
// text. On false the caller goes on to test the line itself.
bool BurnJob::reportCdrecordProgress(const Cdrecord& cd, const char* line, WriterSlot& slot) {
    const MediumRecord& m = slot.medium;
    if (cd.lineKind == 1) {
        int f = m.sectorSize / 512;
        // An untouched disc has 11250 blocks taken off, a disc already written to 6750, and the
        // result never goes below 0. With 2048-byte sectors f is 4, so 100000 blocks remaining on
        // an untouched disc become 88750 and are sent as 177500 kilobytes.
        int rem = m.blocksRemaining - (m.blocksFree == m.blocksTotal ? 11250 : 6750);
        if (rem < 0) rem = 0;
        sendMessage("HINT", "capacity %d %d %d", f * m.blocksTotal / 2, f * m.blocksFree / 2, f * rem / 2);
    } else if (cd.lineKind == 2) {
        auto [w, t] = cd.mbWritten();
        sendMessage("HINT", "Track 01: %d of %d", w, t);
        // A total of 0 counts as finished, which also avoids dividing by it; 175 of 700 gives 25.
        slot.percentDone = t == 0 ? 100 : w * 100 / t;
        slot.fifoPercent = cd.fifo;
    } else if (startsWith(line, "Fixating...")) {
        slot.fifoPercent = 100;
        // The track leaves this near 100, and the write loop runs its one-second estimate only at
        // 99 or below, so it has to start again from 0.
        slot.percentDone = 0;
        slot.state = WriterSlot::kFixating;
        sendMessage("HINT", "%s", "fixating");
    } else {
        return false;
    }
    return true;
}

// cdrecord may print nothing for long while it blanks, so the progress is estimated from the
// clock: each read waits one second, and a timeout serves as the tick that sends the next
// percentage.
void BurnJob::blankCD(const char* mode) {
    WriterSlot& slot = currentWriterSlot();
    int writer = ownIndex(this);
    MediumRecord& m = slot.medium;
    slot.fifoPercent = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::kBlanking;
    processLog()->log(4, "Server::run_cdrecordBlank");

    Cdrecord cd(writer, &m);
    for (const std::string& a : CdrecordArgs::blank(options, mode)) cd.addArg(a.c_str());
    cd.logArgs();
    cd.setOutputLog(nextToolLogName().c_str());
    cd.start(nullptr, false);
    cd.closeStdin();
    const time_t start = time(nullptr);
    time_t lastOutput = start;
    for (;;) {
        char* line = nullptr;
        try {
            line = cd.readLine(1);
        } catch (Exception* raw) {
            // Only a timeout is a tick; any other error leaves through the caller.
            if (!isTimeout(raw)) throw;
            ExceptionPtr e(raw);
            time_t now = time(nullptr);
            // Measured from the last line, not from the start, so a long blanking that still
            // prints is not cut off.
            if (now - lastOutput > kBlankSilence) {
                cd.terminate();
                throw new Exception("cdrecord timeout");
            }
            // Keeps an unknown speed of 0 from being a divisor below.
            int speed = m.writeSpeed > 0 ? m.writeSpeed : 1;
            int estimate;
            // Estimated seconds. At speed 4 a fast blank gives 240 / 4 + 9 = 69. Any other mode,
            // also null, goes by size at 75 blocks a second: 360000 blocks give 4800 / 4 + 9 =
            // 1209. An unknown size gets 4800.
            if (mode != nullptr && strstr(mode, "fast") != nullptr)
                estimate = 240 / speed + 9;
            else if (m.blocksTotal > 0)
                estimate = (m.blocksTotal / 75) / speed + 9;
            else
                estimate = 4800;
            // Adds a fifth as reserve: 69 becomes 82 and 1209 becomes 1450, in whole seconds.
            estimate = estimate * 12 / 10;
            double p = (double)(now - start) * 100.0 / estimate;
            // Held at 99 when blanking outlasts the estimate; 100 is sent only after cdrecord has
            // ended with success.
            if (p >= 100) p = 99;
            sendMessage("HINT", "%s %f", "percentDone", p);
            slot.percentDone = (int)p;
            continue;
        }
        if (line == nullptr) break;
        lastOutput = time(nullptr);
        sendMessage("CDRECORD", "%s", line);
    }
    if (cd.getResult() != 0) throwCdrecordError(cd);
    sendMessage("HINT", "%s %f", "percentDone", 100.0);
    slot.percentDone = 100;
    // Set only after success, so a failed blanking leaves the medium record's isBlank as it was.
    m.isBlank = 1;
}
