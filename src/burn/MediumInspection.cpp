// Medium inspection: what is in the calling thread's writer, asked of
// cdrecord and of the verification tool, and whether the job may use it.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "burn/BurnJob.h"
#include "burn/Cdrecord.h"
#include "burn/MediumInspection.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "config/MediaTypes.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Text.h"

namespace {

using Text::startsWith;

}  // namespace

namespace MediumInspection {

// The slot is found by its address, so it must be an element of the writer table itself, not a
// copy.
int writerIndex(BurnJob& job) {
    WriterSlot& slot = job.currentWriterSlot();
    for (int i = 0; i < WriterTable::kSize; ++i)
        if (&WriterTable::entry(i) == &slot) return i;
    throw new Exception("Internal error: Has no writer");
}

// Runs a tool to its end and returns its result. Standard input is closed at once, so a tool that
// asks a question reads end of file instead of waiting for an answer. The limit is passed to each
// read anew, so it does not bound the whole run. onLine may be empty when only the result or the
// tool object's own findings matter.
int runTool(Process& tool, int limitSeconds, const std::function<void(const char*)>& onLine) {
    tool.start(nullptr, false);
    tool.closeStdin();
    for (;;) {
        const std::string timeoutText = std::string(tool.getArg(0) != nullptr ? tool.getArg(0) : "(null)") + " timeout";
        char* line = tool.readLineWithin(limitSeconds, timeoutText.c_str());
        if (line == nullptr) break;
        if (onLine) onLine(line);
    }
    return tool.getResult();
}

// Takes what lies between the first ": " and the first ", ": in "Key: abc, x" these are at 3 and
// 8, which gives the 3 characters from 5, "abc". Without a comma and blank, or with nothing before
// them, the result is empty.
std::string userIdOf(const char* preparerId) {
    if (preparerId == nullptr || strncasecmp(preparerId, "Key: ", 5) != 0) return std::string();
    std::string text(preparerId);
    size_t p = text.find(": ");
    size_t q = text.find(", ");
    if (p == std::string::npos || q == std::string::npos || q <= p + 2) return std::string();
    return text.substr(p + 2, q - p - 2);
}

// Tests the prefix alone, so it can be true where userIdOf finds no id.
bool carriesUserId(const char* preparerId) { return preparerId != nullptr && strncasecmp(preparerId, "Key: ", 5) == 0; }

}  // namespace MediumInspection

using MediumInspection::kQuerySeconds;
using MediumInspection::runTool;

namespace {
int ownIndex(BurnJob* job) { return MediumInspection::writerIndex(*job); }
}  // namespace

// Returns 0 when a medium is ready and 1 when there is none or the 20 attempts are used up. Each
// attempt asks the writer afresh, since its state may change between them. With openTray an empty
// closed tray is opened. An exception from ejectMedium passes through to the caller.
int BurnJob::noDisc(bool openTray) {
    int writer = ownIndex(this);
    Log* log = processLog();
    for (int attempt = 0; attempt < 20; ++attempt) {
        Cdrecord inq(writer, nullptr);
        inq.addArg("-inq");
        inq.addArg("-V");
        int r = runTool(inq, kQuerySeconds, nullptr);
        if (inq.noSuchDevice()) {
            // The device is missing: the gate tool gets a chance to bring it back, then the next
            // attempt asks again.
            rootGateScsi();
            ejectMedium();
            continue;
        }
        log->debug("Server::noDisc()", "1 %d", r);
        if (r == 0 && inq.unitReady()) return 0;
        log->debug("Server::noDisc()", "2");
        if (inq.noMedium() && inq.trayClosed()) {
            // "No medium" on the very first attempt is not yet believed; the writer gets a second
            // before it is asked again.
            if (attempt == 0) {
                log->debug("Server::noDisc()", "5");
                sleep(1);
                continue;
            }
            if (openTray) ejectMedium();
        }
        log->debug("Server::noDisc()", "3");
        if (inq.becomingReady()) {
            log->debug("Server::noDisc()", "4");
            // A medium that is still being recognised costs 2 seconds an attempt, so this waits at
            // most 40 seconds in all.
            sleep(2);
            continue;
        }
        return 1;
    }
    return 1;
}

void BurnJob::loadMedium() {
    Cdrecord load(ownIndex(this), nullptr);
    load.addArg("-load");
    load.setOutputLog(nextToolLogName().c_str());
    load.logArgs();
    // The result is not looked at, so a non-zero exit is no error here.
    runTool(load, kQuerySeconds, nullptr);
}

// Asks for the tray's state first, so that a tray already open gets no eject command. Throws when
// the command fails; a caller for whom that must not matter has to catch it, as
// isMediumOKForContents does.
void BurnJob::ejectMedium() {
    int writer = ownIndex(this);
    {
        Cdrecord inq(writer, nullptr);
        inq.addArg("-inq");
        inq.addArg("-V");
        inq.setOutputLog(nextToolLogName().c_str());
        runTool(inq, kQuerySeconds, nullptr);
        if (inq.trayOpen()) return;
    }
    Cdrecord eject(writer, nullptr);
    eject.addArg("-eject");
    eject.setOutputLog(nextToolLogName().c_str());
    eject.logArgs();
    if (runTool(eject, kQuerySeconds, nullptr) != 0) throw new Exception("Cannot open tray /help/CannotOpenTray.html");
}

void BurnJob::rootGateScsi() {
    int writer = ownIndex(this);
    // Only a writer whose device file contains "scd0" gets this treatment; for others the call
    // does nothing.
    if (theConfig->writers[writer].deviceFile.indexOf("scd0") < 0) return;
    Log* log = processLog();
    log->log(3, "running BrnrootGate -scsi...");
    {
        Process gate(theConfig->getActiveValue("rootGatePath")->c_str());
        gate.addArg("-scsi");
        gate.setOutputLog(nextToolLogName().c_str());
        gate.logArgs();
        runTool(gate, kQuerySeconds, nullptr);
    }
    // Waits up to about 30 seconds, plus the inquiries, for the device to appear. Running out of
    // tries is not reported; the next inquiry in noDisc meets the missing device again.
    for (int i = 0; i < 30; ++i) {
        Cdrecord inq(writer, nullptr);
        inq.addArg("-inq");
        inq.addArg("-V");
        inq.setOutputLog(nextToolLogName().c_str());
        runTool(inq, kQuerySeconds, nullptr);
        if (!inq.noSuchDevice()) break;
        sleep(1);
    }
    log->log(5, "running BrnrootGate -scsi... done");
}

void BurnJob::readATIP() {
    WriterSlot& slot = currentWriterSlot();
    processLog()->log(5, "Server::readATIP()");
    Cdrecord atip(ownIndex(this), &slot.medium);
    atip.addArg("-atip");
    atip.setOutputLog(nextToolLogName().c_str());
    atip.logArgs();
    runTool(atip, kQuerySeconds, nullptr);
}

// Fills in lastSessionStart, burnFree and usually isBlank of the thread's medium. readISOHeader
// needs the session start, so this has to run before it.
void BurnJob::readTOC() {
    WriterSlot& slot = currentWriterSlot();
    MediumRecord& m = slot.medium;
    Log* log = processLog();
    log->log(5, "ServerPro::readTOC() start");
    Cdrecord toc(ownIndex(this), &m);
    toc.addArg("-toc");
    toc.setOutputLog(nextToolLogName().c_str());
    toc.logArgs();
    // Reset first, so that a disc without readable track lines does not keep the value of the one
    // before.
    m.lastSessionStart = -1;
    bool blank = true;
    runTool(toc, kQuerySeconds, [&](const char* line) {
        if (startsWith(line, "track:")) {
            // Any track line means the disc is not blank, even one without a track number, which
            // leaves lastSessionStart alone. Otherwise the last line wins: "track: 1 lba: 0" and
            // then "track: 2 lba: 5000" leave 5000.
            blank = false;
            int track = 0, lba = 0;
            if (sscanf(line, "track: %d lba: %d", &track, &lba) == 2) m.lastSessionStart = lba;
        } else if (startsWith(line, "Driver flags")) {
            m.burnFree = line[0] != '\0' && strstr(line + 1, "BURNFREE") != nullptr;
        }
    });
    // For media that growisofs writes, the track list does not decide; isBlank keeps the value it
    // had.
    if (!MediaTypes::writtenByGrowisofs(m.mediumType.c_str())) m.isBlank = blank ? 1 : 0;
    log->log(5, String::tmp->append("ServerPro::readTOC() isBlank = ")->append(m.isBlank == 1 ? 1 : 0));
}

// Takes the first line of the form "a,b" as session start and next writable address. "0,11702"
// sends the hint "msinfo 0 23404", both numbers doubled. Without such a line both are 0, which
// passes the check below and is no error.
void BurnJob::readMsinfo() {
    WriterSlot& slot = currentWriterSlot();
    MediumRecord& m = slot.medium;
    Cdrecord msinfo(ownIndex(this), nullptr);
    msinfo.addArg("-msinfo");
    msinfo.setOutputLog(nextToolLogName().c_str());
    msinfo.logArgs();
    bool found = false;
    int start = 0, next = 0;
    runTool(msinfo, kQuerySeconds, [&](const char* line) {
        int a = 0, b = 0;
        if (!found && sscanf(line, "%d,%d", &a, &b) == 2) {
            found = true;
            start = a;
            next = b;
        }
    });
    m.lastSessionStart = found ? start : 0;
    m.nextWritable = found ? next : 0;
    if (m.nextWritable < m.lastSessionStart) throw new Exception("invalid session offset");
    sendMessage("HINT", "msinfo %d %d", m.lastSessionStart * 2, m.nextWritable * 2);
}

void BurnJob::readISOHeader() {
    WriterSlot& slot = currentWriterSlot();
    int writer = ownIndex(this);
    Log* log = processLog();
    log->log(5, "Server::readISOHeader() start");
    Process verify(theConfig->getToolPath("verify"));
    verify.addArg("-readISOHeader");
    verify.addArg("%d", slot.medium.lastSessionStart);
    verify.addArg(theConfig->writers[writer].deviceFile.c_str());
    verify.logArgs();
    verify.setOutputLog(nextToolLogName().c_str());
    runTool(verify, kQuerySeconds, [&](const char* line) {
        // 14 is the length of "preparer ID = "; the rest of the line is the value that isMediumOK
        // examines.
        if (startsWith(line, "preparer ID = ")) slot.medium.preparerId.set(line + 14);
    });
    log->log(5, "Server::readISOHeader() end");
}

bool BurnJob::isMediumOKForContents() {
    WriterSlot& slot = currentWriterSlot();
    processLog()->log(5, "Server::isMediumOK()");
    // What is on the disc matters here only to a job that waits for an empty one.
    if (!options.waitForEmptyCD) return true;
    try {
        // An exception from the read ends here; the decision below then rests on isBlank as it
        // stands.
        readTOC();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
    }
    if (slot.medium.isBlank == 1) return true;
    processLog()->log(5, "not empty");
    sendStatus(900, String::tmp->append("not empty -> eject"), 10);
    try {
        // A failed eject does not change the answer: the medium is refused either way.
        ejectMedium();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
    }
    return false;
}

// True when the job may use the medium. The checks run from type to blankness to user ID, and a
// refusal sends its status before the eject, because ejectMedium can throw and the client would
// then miss the reason.
bool BurnJob::isMediumOK() {
    WriterSlot& slot = currentWriterSlot();
    MediumRecord& m = slot.medium;
    Log* log = processLog();
    if (theConfig->getActiveBoolean("DVDSupport")) run_DVDplusRW_mediainfo();
    // A CD-R is accepted where a CD-RW was asked for, and the option changes with it for the rest
    // of the job. The reverse does not hold: a CD-RW found for a wanted CD-R is refused below.
    if (m.mediumType.equals("CD-R") && options.medium.equals("CD-RW")) options.medium.set("CD-R");
    // An empty medium option accepts any type.
    if (!options.medium.isEmpty() && !options.medium.equals(&m.mediumType)) {
        sendStatus(901, String::tmp->append(m.mediumType), 10);
        sendStatus(
            901,
            String::tmp->append(options.medium)->append(" expected, ")->append(m.mediumType)->append(" found -> eject"),
            5);
        ejectMedium();
        return false;
    }
    // Without write protection the user ID is never read, and only waitForEmptyCD can still refuse
    // the medium.
    if (!theConfig->getActiveBoolean("writeProtection")) return isMediumOKForContents();

    log->log(5, "ServerPro::isMediumOK()");
    sendMessage("HINT", "Medium detected. Reading TOC...");
    readTOC();
    if (m.isBlank == 1) {
        log->log(5, "medium is blank");
        if (options.rejectEmptyCD) {
            sendStatus(902, String::tmp->append("medium is blank -> eject"), 5);
            ejectMedium();
            return false;
        }
        return true;
    }
    if (options.waitForEmptyCD) {
        log->log(5, "not empty");
        sendStatus(900, String::tmp->append("not empty -> eject"), 10);
        ejectMedium();
        return false;
    }
    log->log(5, "Medium not empty. Reading user ID...");
    sendMessage("HINT", "Medium not empty. Reading user ID...");
    // Must follow readTOC, whose session start tells the tool where to look.
    readISOHeader();
    const char* preparer = m.preparerId.c_str();
    if (MediumInspection::carriesUserId(preparer)) {
        std::string id = MediumInspection::userIdOf(preparer);
        if (!id.empty()) sendStatus(903, String::tmp->append(id), 10);
        log->log(5, String::tmp->append("medium has user ID \"")->append(id)->append("\""));
        // Upper and lower case are the same here: an acceptKey of "abc" lets a disc with "Key:
        // ABC, x" through.
        if (options.acceptKey.equalsIgnoreCase(id.c_str())) return true;
        log->log(
            5,
            String::tmp->append("user ID \"")->append(id)->append("\" != \"")->append(options.acceptKey)->append("\""));
        sendStatus(905, String::tmp->append("invalid user ID \"")->append(id)->append("\" -> eject"), 5);
        ejectMedium();
        return false;
    }
    log->log(5, "medium has no user ID");
    // A written disc without an ID is accepted unless the job asks for its refusal.
    if (options.rejectWithoutUserID) {
        sendStatus(904, String::tmp->append("no user ID -> eject"), 5);
        ejectMedium();
        return false;
    }
    return true;
}
