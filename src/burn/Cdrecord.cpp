/*
 * Turns the text output of a running cdrecord into state that callers can query. readLine hands
 * each line to parseLine, which tries its patterns in order and acts on the first match. A "CDB:"
 * line selects the senseTable entry that the following sense and "cmd finished" lines refer to,
 * and a "Sense Key" line has to precede its "Sense Code" line, because the key is stored together
 * with the code. Some lines make parseLine throw, so a caller of readLine must expect an Exception
 * in the middle of a run.
 */
#include "burn/Cdrecord.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Text.h"

namespace {

const char* toolPathOf() {
    if (theConfig == nullptr) throw new Exception("cdrecord does not exist");
    return theConfig->getToolPath("cdrecord");
}

// The base class is constructed first, so a missing configuration is already reported by
// toolPathOf; here the check mainly keeps the index inside the configured writers.
std::string deviceArgOf(int writer) {
    if (theConfig == nullptr || writer < 0 || writer >= theConfig->writerCount)
        throw new Exception("Cdrecord: no writer %d", writer);
    return "dev=" + theConfig->writers[writer].device.str();
}

bool contains(const char* line, const char* text) { return strstr(line, text) != nullptr; }
using Text::startsWith;

// Blocks needed ahead of the data: lead-in and lead-out of a first session
// are longer than those of a later one.
constexpr int FIRST_SESSION_LEAD = 11250;
constexpr int LATER_SESSION_LEAD = 6750;

}  // namespace

Cdrecord::Cdrecord(int writer, MediumRecord* record) : Process(toolPathOf()), medium(record) {
    std::string dev = deviceArgOf(writer);
    addArg(dev.c_str());
}

Cdrecord::Cdrecord(const char* toolPath, const char* device, MediumRecord* record) : Process(toolPath), medium(record) {
    std::string dev = std::string("dev=") + (device ? device : "");
    addArg(dev.c_str());
}

char* Cdrecord::readLine(int timeoutSeconds) {
    char* line = Process::readLine(timeoutSeconds);
    if (line != nullptr) parseLine(line);
    return line;
}

void Cdrecord::parseLine(const char* line) {
    // Both values describe one line only, so they fall back to their defaults before any pattern
    // is tried; the other fields keep their values from line to line.
    lineKind = 0;
    fifo = 100;
    int a = 0, b = 0, c = 0, d = 0;
    unsigned u = 0, v = 0, w = 0;

    if (sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) == 3) {
        if (medium) {
            medium->blocksTotal = a;
            medium->blocksFree = b;
            medium->blocksRemaining = c;
        }
        lineKind = 1;
    } else if (contains(line, "Cannot read first writable address")) {
        throw new Exception("can't read first writable address");
    } else if (contains(line, "Cannot read session offset") || contains(line, "Cannot read TOC header") ||
               contains(line, "Cannot read TOC/PMA")) {
        // Known complaints of a blank or unusual disc; the callers decide.
    } else if (sscanf(line, "CDB: %x", &u) == 1) {
        // Only the first hex number after "CDB:" is used. A value that would not fit the table
        // sets lastOpcode to -1, which makes validOpcode reject the sense lines that follow.
        if (u > 255) {
            lastOpcode = -1;
        } else {
            lastOpcode = (int)u;
            SenseRecord& r = senseTable[u];
            // Zeroing the entry removes what an earlier run of the same command left there, while
            // okCount carries on counting.
            r.senseKey = 0;
            r.asc = 0;
            r.ascq = 0;
            r.text = std::make_unique<String>("");
        }
    } else if (startsWith(line, "cmd finished")) {
        if (validOpcode()) {
            SenseRecord& r = senseTable[lastOpcode];
            // The entry was zeroed at the "CDB:" line, so it is still all zero only if no sense
            // data was stored for the command since then.
            if (r.senseKey == 0 && r.asc == 0 && r.ascq == 0) ++r.okCount;
        }
    } else if (sscanf(line, "Current Secsize: %d", &a) == 1) {
        if (medium) medium->sectorSize = a;
    } else if (startsWith(line, "Fixating...")) {
    } else if (contains(line, "Is erasable")) {
        if (medium) medium->erasable = true;
    } else if (contains(line, "Is not erasable")) {
        if (medium) medium->erasable = false;
    } else if (contains(line, "Last chance to quit")) {
        if (mayNotFit) {
            // The earlier warning line only set the flag; the run is stopped here. terminate has
            // to come before the throw, which leaves the method.
            terminate();
            throw new Exception("may not fit");
        }
        // A multi-session write that would leave too little room for the
        // next session's lead-in is started again as a single session.
        if (medium && !medium->singleSession && medium->blocksRemaining <= FIRST_SESSION_LEAD - 1) {
            // Reached with 11249 blocks remaining, but not with 11250. The text of the exception
            // distinguishes this case from the other failures thrown here.
            terminate();
            throw new Exception("restartWithoutMulti");
        }
    } else if (sscanf(line, "Manuf. index: %d", &a) == 1) {
        if (medium) medium->manufacturerIndex = a;
    } else if (contains(line, "may not fit on current disk")) {
        // overburnAllowed must be set before this line is read, since it is not consulted again
        // later.
        mayNotFit = !overburnAllowed;
    } else if (sscanf(line, "Mode Sense Data %x %x %x", &u, &v, &w) == 3) {
        // The first usable answer wins and a third byte of 0 is ignored. The lowest bit decides:
        // 71 gives 1, 70 gives 0.
        if (trayState == -1 && w > 0) trayState = (int)(w & 1);
    } else if (contains(line, "No such device")) {
        noSuchDeviceSeen = true;
    } else if (contains(line, "Re-load disk and hit <CR>")) {
        throw new Exception("Hardware error. Try again!");
    } else if (sscanf(line, "Sense Code: %x Qual %x", &u, &v) == 2) {
        senseLine(line, (int)u, (int)v);
    } else if (sscanf(line, "Sense Key: %x", &u) == 1) {
        // Held in the object until a "Sense Code" line copies it into the table.
        senseKey = (int)u;
    } else if (sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1) {
        if (medium) startOfWriting(line, a);
    } else if (sscanf(line, "Track %d: audio %d", &a, &b) == 2 || sscanf(line, "Track %d: data %d", &a, &b) == 2) {
        totalMB += b;
    } else {
        int n = sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
        if (n > 2) {
            lineKind = 2;
            // A finished track moves from currentMB to doneMB so that mbWritten does not count it
            // twice. After "Track 1: 200 of 200" and "Track 2: 30 of 400", doneMB is 200 and
            // currentMB 30, together 230. A repeated "200 of 200" for track 1 adds nothing.
            if (b == c) {
                if (a != lastFinishedTrack) doneMB += b;
                lastFinishedTrack = a;
                currentMB = 0;
            } else {
                currentMB = b;
            }
            fifo = n >= 4 ? d : 100;
        } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
            throw new Exception("Trying to use high speed medium on low speed writer.");
        }
    }
}

void Cdrecord::senseLine(const char* line, int code, int qualifier) {
    asc = code;
    ascq = qualifier;
    if (!validOpcode()) return;
    // Set once and then kept, so firstErrorText refers to the first failure even when later
    // commands fail too.
    if (firstErrorOpcode == -1) firstErrorOpcode = lastOpcode;
    lastErrorOpcode = lastOpcode;
    SenseRecord& r = senseTable[lastOpcode];
    r.senseKey = senseKey;
    r.asc = asc;
    r.ascq = ascq;
    // The text between the first parenthesis and the next closing one is kept, cut to 44
    // characters. Without such a pair the entry keeps the text it had.
    if (const char* open = strchr(line, '(')) {
        if (const char* close = strchr(open + 1, ')')) {
            size_t n = (size_t)(close - open - 1);
            if (n > 44) n = 44;
            r.text = std::make_unique<String>(std::string(open + 1, n));
        }
    }
    // Only opcode 0, the command unitReady also looks at, tells about the medium. Qualifiers 1 and
    // 2 override a tray state taken from a mode sense line; others leave it alone.
    if (lastOpcode == 0 && asc == 0x3A) {
        noMediumSeen = true;
        if (ascq == 1)
            trayState = 0;
        else if (ascq == 2)
            trayState = 1;
    }
}

// Uses medium unchecked, so the caller tests it for null. Speed 0 is stored as 1 because the value
// is a divisor below.
void Cdrecord::startOfWriting(const char* line, int speed) {
    medium->writeSpeed = speed == 0 ? 1 : speed;
    if (contains(line, "multi session"))
        medium->singleSession = false;
    else if (contains(line, "single session"))
        medium->singleSession = true;
    int lead = medium->blocksFree == medium->blocksTotal ? FIRST_SESSION_LEAD : LATER_SESSION_LEAD;
    // Integer arithmetic throughout: an empty disc at speed 4 gives 11250 / 75 = 150, 150 / 4 =
    // 37, then 37 * 140 / 100 = 51 seconds, or 81 if erasable. The block and erasable lines must
    // have been parsed before.
    fixateSeconds = ((lead / 75) / medium->writeSpeed) * (medium->erasable ? 220 : 140) / 100;
}

// A sense error takes precedence over the size warning. The returned text belongs to the table
// entry and is replaced by the next "CDB:" line of that opcode, so copy it before parsing on.
const char* Cdrecord::firstErrorText() const {
    if (firstErrorOpcode >= 0 && firstErrorOpcode <= 255) {
        const SenseRecord& r = senseTable[firstErrorOpcode];
        return r.text ? r.text->c_str() : "";
    }
    return mayNotFit ? "may not fit" : nullptr;
}

// Stays true once opcode 0 has finished cleanly a single time, whereas noMedium and becomingReady
// follow its latest trace.
bool Cdrecord::unitReady() const { return senseTable[0].okCount > 0; }
bool Cdrecord::noMedium() const { return senseTable[0].asc == 0x3A; }
bool Cdrecord::becomingReady() const { return senseTable[0].asc == 0x04 && senseTable[0].ascq == 0x01; }
bool Cdrecord::trayClosed() const { return trayState == 0; }
// A mode sense line alone is not enough here: a missing medium must have been reported as well.
bool Cdrecord::trayOpen() const { return noMediumSeen && trayState == 1; }
