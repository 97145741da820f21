// cdrecord-dummy: cdrecord for the virtual drives. It answers the queries the
// daemon asks (-scanbus, -inq, -prcap, -atip, -toc, -msinfo), moves the tray,
// blanks and writes, printing the lines a real cdrecord prints for them.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "CdrecordCommon.h"
#include "SimTool.h"

namespace sim {

// Turns the command line into a CdrecordArgs and carries out one job on a virtual drive, with exit
// code 255 for most failures. Run first handles what needs no drive, then resolves the drive,
// settles it and fires vanish or hang faults before it picks a blanking, a write or a query.
// Drives and media live in SimStore and are read and changed under its lock. Blanking gives the
// lock up during its simulated wait, so it must read both again before it changes the disc.
// Queries test the drive first where they need a medium, and the drive is saved afterwards because
// that test can use up a fault.
const char* const kCdrecordProgram = "cdrecord-dummy";

namespace {

const char* const kBanner = "cdrecord-dummy 2.01 (Burnerd virtual drives) Copyright (C) 2026 the Burnerd developers";

const char* const kHelp =
    "Usage: cdrecord-dummy [options] track1...trackn\n"
    "Options:\n"
    "\t-version\tprint version information and exit\n"
    "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
    "\tgracetime=#\tset the grace time before starting to write to #.\n"
    "\t-v\t\tincrement general verbose level by one\n"
    "\t-V\t\tincrement SCSI command transport verbose level by one\n"
    "\t-scanbus\tscan the SCSI bus and exit\n"
    "\t-inq\t\tdo an inquiry for the drive and exit\n"
    "\t-prcap\t\tprint drive capabilities for MMC compliant drives\n"
    "\t-atip\t\tretrieve and print ATIP (Absolute Time in Pre-groove)\n"
    "\t-toc\t\tretrieve and print TOC/PMA data\n"
    "\t-msinfo\t\tretrieve multi-session info for mkisofs >= 1.10\n"
    "\t-load\t\tload the disk and exit (works only with tray loader)\n"
    "\t-eject\t\teject the disk after doing the work\n"
    "\t-dummy\t\tdo everything with laser turned off\n"
    "\t-multi\t\tgenerate multi session disk\n"
    "\t-waiti\t\twait until input is available before opening SCSI\n"
    "\t-overburn\tallow to write more than the official size of a medium\n"
    "\t-tao\t\tWrite disk in TAO mode.\n"
    "\t-dao\t\tWrite disk in SAO mode.\n"
    "\t-sao\t\tWrite disk in SAO mode.\n"
    "\t-text\t\tWrite CD-Text from information from *.inf files\n"
    "\t-useinfo\tuse *.inf files to overwrite audio options.\n"
    "\tspeed=#\t\tset speed of drive\n"
    "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
    "\tdriveropts=opt\ta comma separated list of driver specific options\n"
    "\ttsize=#\t\tLength of valid data in next track\n"
    "\tpadsize=#\tAmount of padding for next track\n"
    "\t-pad\t\tPad data tracks with 15 zeroed sectors; pad audio tracks to a multiple of 2352 bytes\n"
    "\t-nopad\t\tDo not pad data tracks (default)\n"
    "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
    "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 (default)\n"
    "\t-isosize\tUse iso9660 file system size for next data track\n";

// Sizes such as 300s (sectors), 64k, 2m or plain bytes.
long parseSize(const std::string& text, const std::string& opt) {
    char* end = nullptr;
    errno = 0;
    // Fractions are allowed: 1.5k gives 1536 bytes and 300s gives 614400. Text that does not start
    // with a number leaves end at the beginning and is refused.
    double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || errno || v < 0) throw std::invalid_argument("Bad size '" + text + "' for " + opt + ".");
    std::string unit = end;
    double mul = 1;
    if (unit == "s" || unit == "S")
        mul = 2048;
    else if (unit == "k" || unit == "K")
        mul = 1024;
    else if (unit == "m" || unit == "M")
        mul = 1024.0 * 1024;
    else if (unit == "f" || unit == "F")
        mul = 2352;  // audio frames
    else if (!unit.empty())
        throw std::invalid_argument("Bad size '" + text + "' for " + opt + ".");
    double bytes = v * mul;
    // Refuses huge values, infinity included, before the cast to long, which drops any fraction of
    // a byte.
    if (bytes > 1e13) throw std::invalid_argument("Bad size '" + text + "' for " + opt + ".");
    return static_cast<long>(bytes);
}

// Accepts whole numbers from 0 to 10000 and nothing after them, so "4x" is refused. Empty text
// needs its own test, because strtol stops at its terminating zero just as it does after a good
// number.
int parseInt(const std::string& text, const std::string& opt) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < 0 || v > 10000)
        throw std::invalid_argument("Bad value '" + text + "' for " + opt + ".");
    return static_cast<int>(v);
}

// Adds the 150-block pregap, so address 0 becomes 00:02:00 and 16 becomes 00:02:16. Addresses
// below -150 are held at 00:00:00.
void msf(long lba, int& m, int& s, int& f) {
    long x = lba + 150;
    if (x < 0) x = 0;
    m = static_cast<int>(x / (75 * 60));
    s = static_cast<int>(x / 75 % 60);
    f = static_cast<int>(x % 75);
}

// Returns the exit code, so that callers can report and leave in one statement.
int noDrive(const CdrecordArgs& a) {
    fprintf(stderr, "%s: No such device or address. Cannot open SCSI driver for '%s'.\n", kCdrecordProgram,
            a.dev.c_str());
    fprintf(stderr, "%s: For possible targets try 'cdrecord-dummy -scanbus'.\n", kCdrecordProgram);
    return 255;
}

int scanbus(const SimStore& store) {
    auto drives = store.drives();
    // Holds pointers into drives, which must therefore outlive the map and stay unchanged.
    std::map<int, std::map<int, const Drive*>> buses;
    for (const auto& d : drives) {
        int b = 0, t = 0, l = 0;
        // A drive whose address is not three numbers is left out of the listing.
        if (sscanf(d.address.c_str(), "%d,%d,%d", &b, &t, &l) != 3) continue;
        if (faultArmed(d, "vanish", "cdrecord")) continue;  // a vanished drive is not on the bus
        // The key sorts units by target and then by lun, and key / 8 gives the target back for
        // luns below 8: target 2, lun 0 has key 16.
        buses[b][t * 8 + l] = &d;
    }
    // Naming the key creates an empty bus 0, so a system without drives still lists eight free
    // targets.
    if (buses.empty()) buses[0];
    printf("%s\n", kBanner);
    for (const auto& [bus, units] : buses) {
        printf("scsibus%d:\n", bus);
        for (int t = 0; t < 8; ++t) {
            bool any = false;
            for (const auto& [key, d] : units) {
                if (key / 8 != t) continue;
                any = true;
                printf("\t%s\t%3d) '%-8s' '%-16s' '%-4s' Removable CD-ROM\n", d->address.c_str(), bus * 100 + t,
                       d->vendor.c_str(), d->product.c_str(), d->revision.c_str());
            }
            // A target without a unit is shown as a star. The number is the bus times 100 plus the
            // target, so target 2 on bus 1 is 102.
            if (!any) printf("\t%d,%d,0\t%3d) *\n", bus, t, bus * 100 + t);
        }
    }
    return 0;
}

// The kB/s figure comes from the CD speed alone, at 176.4 kB/s for 1x: 48x prints 8467.
void speedText(char* buf, size_t n, int cd, int dvd) {
    snprintf(buf, n, "%5d kB/s (CD %3dx, DVD %2dx)", static_cast<int>(cd * 176.4), cd, dvd);
}

// The MMC profiles of GET CONFIGURATION as wodim names them, highest first
// as drives list them, with the medium types that give each.
struct Profile {
    int number;
    const char* name;
    const char* writes;  // the medium type a drive listing it writes, or null
    const char* reads;   // else the kind of medium it reads
};
// Each row must have either writes or reads set, since printProfiles looks up reads when writes is
// null. Rows may share a type: a BD-R writer lists both 0x42 and 0x41, while currentProfile marks
// 0x41 for the disc.
const Profile kProfiles[] = {
    {0x43, "BD-RE", "BD-RE", nullptr},
    {0x42, "BD-R random recording", "BD-R", nullptr},
    {0x41, "BD-R sequential recording", "BD-R", nullptr},
    {0x40, "BD-ROM", nullptr, "BD"},
    {0x2B, "DVD+R/DL", "DVD+R_DL", nullptr},
    {0x1B, "DVD+R", "DVD+R", nullptr},
    {0x1A, "DVD+RW", "DVD+RW", nullptr},
    {0x14, "DVD-RW sequential recording", "DVD-RW", nullptr},
    {0x13, "DVD-RW restricted overwrite", "DVD-RW", nullptr},
    {0x12, "DVD-RAM", "DVD-RAM", nullptr},
    {0x11, "DVD-R sequential recording", "DVD-R", nullptr},
    {0x10, "DVD-ROM", nullptr, "DVD"},
    {0x0A, "CD-RW", "CD-RW", nullptr},
    {0x09, "CD-R", "CD-R", nullptr},
    {0x08, "CD-ROM", nullptr, "CD"},
};

// The profile a medium is mounted as (0: none).
int currentProfile(const Medium* m) {
    // A drive without a medium and a type missing from the map both give 0, which printProfiles
    // shows as Reserved/Unknown.
    if (m == nullptr) return 0;
    static const std::map<std::string, int> kOf = {
        {"CD-R", 0x09},   {"CD-RW", 0x0A},   {"CD-ROM", 0x08}, {"DVD-ROM", 0x10},  {"DVD-R", 0x11},
        {"DVD-RW", 0x14}, {"DVD+RW", 0x1A},  {"DVD+R", 0x1B},  {"DVD+R_DL", 0x2B}, {"DVD-RAM", 0x12},
        {"BD-R", 0x41},   {"BD-R_DL", 0x41}, {"BD-RE", 0x43},  {"BD-ROM", 0x40}};
    auto it = kOf.find(m->type);
    return it == kOf.end() ? 0 : it->second;
}

// wodim -v prints the drive's profile list while it identifies the drive.
void printProfiles(const Drive& d, const Medium* m) {
    int current = currentProfile(m);
    const char* currentName = "Reserved/Unknown";
    for (const Profile& p : kProfiles)
        if (p.number == current) currentName = p.name;
    printf("Current: 0x%04X (%s)\n", current, currentName);
    for (const Profile& p : kProfiles) {
        // Writable profiles depend on the exact medium type. The three ROM rows depend on the
        // drive having a read speed for the kind CD, DVD or BD.
        bool listed = p.writes != nullptr ? d.writes(p.writes) : d.readSpeeds.count(p.reads) > 0;
        if (listed) printf("Profile: 0x%04X (%s) %s\n", p.number, p.name, p.number == current ? "(current)" : "");
    }
    printf("Profile: 0x0002 (Removable disk) \n");
}

int prcap(const Drive& d, const Medium* m, bool verbose) {
    // The callback puts the profile list between the inquiry fields and the driver lines. Without
    // -v an empty function is passed, which printDriveHeader tests for and skips. No unit test is
    // made, so this query works with the drive empty.
    printDriveHeader(stdout, d, true, verbose ? [&] { printProfiles(d, m); } : std::function<void()>());
    printf("\nDrive capabilities, per MMC-3 page 2A:\n\n");
    auto line = [](bool yes, const char* verb, const char* what) {
        printf("  Does %s%s %s media\n", yes ? "" : "not ", verb, what);
    };
    line(d.reads("CD-R"), "read", "CD-R");
    line(d.writes("CD-R"), "write", "CD-R");
    line(d.reads("CD-RW"), "read", "CD-RW");
    line(d.writes("CD-RW"), "write", "CD-RW");
    line(d.reads("DVD-ROM"), "read", "DVD-ROM");
    line(d.reads("DVD-R"), "read", "DVD-R");
    line(d.writes("DVD-R"), "write", "DVD-R");
    line(d.reads("DVD-RAM"), "read", "DVD-RAM");
    line(d.writes("DVD-RAM"), "write", "DVD-RAM");
    printf("  Does %ssupport test writing\n\n", d.writeSpeeds.empty() ? "not " : "");
    printf("  Does read Mode 2 Form 1 blocks\n  Does read Mode 2 Form 2 blocks\n  Does read digital audio blocks\n");
    printf("  Does support Buffer-Underrun-Free recording\n");
    printf("  Loading mechanism type: tray\n  Does support ejection of CD via START/STOP command\n\n");
    // The CD figure is the better of CD-R and CD-RW; the DVD figure is the best over the DVD types
    // the drive writes, or 0 if there are none.
    int cdr = std::max(d.maxWriteSpeed("CD-R"), d.maxWriteSpeed("CD-RW"));
    int dvdw = 0;
    for (const auto& [t, v] : d.writeSpeeds)
        if (isDVD(t)) dvdw = std::max(dvdw, v);
    char buf[80];
    speedText(buf, sizeof buf, d.maxReadSpeed("CD-R"), d.maxReadSpeed("DVD-ROM"));
    printf("  Maximum read  speed: %s\n  Current read  speed: %s\n", buf, buf);
    speedText(buf, sizeof buf, cdr, dvdw);
    printf("  Maximum write speed: %s\n  Current write speed: %s\n", buf, buf);
    printf("  Buffer size in KB: 1504\n");
    return 0;
}

// TEST UNIT READY as the commands below issue it; prints the sense when not ready.
bool unitReady(ScsiTrace& trace, Drive& d, const Medium* m) {
    // The test can change the drive, so the caller has to save it afterwards. The callers also
    // rely on true meaning that m is not null, as they use it without another check.
    const Sense* s = testUnitReady(d, m, "cdrecord");
    if (s) {
        trace.fail("test unit ready", {0, 0, 0, 0, 0, 0}, *s);
        return false;
    }
    trace.ok("test unit ready", {0, 0, 0, 0, 0, 0});
    return true;
}

int atip(ScsiTrace& trace, Drive& d, const Medium* m) {
    printDriveHeader(stdout, d, true);
    if (!unitReady(trace, d, m)) {
        printf("%s: No disk / Wrong disk!\n", kCdrecordProgram);
        return 255;
    }
    trace.ok("read toc/pma/atip", {0x43, 0x02, 0x04, 0, 0, 0, 0, 0, 0x18, 0});
    // DVD and BD media have no ATIP, yet the command succeeds: the type line is the answer, and
    // the exit code is 0.
    if (isDVDorBD(m->type)) {
        printf("Mounted media type: %s\n", m->type.c_str());
        printf("  Is %serasable\n", isRewritable(m->type) ? "" : "not ");
        printf("%s: Cannot read ATIP of DVD media.\n", kCdrecordProgram);
        return 0;
    }
    bool rw = isRewritable(m->type);
    int lm, ls, lf;
    // Takes off the 150 blocks that msf adds, so the time matches the plain block count: a
    // capacity of 359849 prints as 79:57/74.
    msf(m->capacity - 150, lm, ls, lf);
    printf("ATIP info from disk:\n");
    printf("  Indicated writing power: %d\n", rw ? 4 : 5);
    printf("  Is not unrestricted\n");
    printf("  Is %serasable\n", rw ? "" : "not ");
    if (rw)
        printf("  Disk sub type: Medium Type B, low Beta category (B-) (4)\n");
    else
        printf("  Disk sub type: Medium Type A, high Beta category (A+) (3)\n");
    printf("  ATIP start of lead in:  -11634 (97:26/66)\n");
    printf("  ATIP start of lead out: %ld (%02d:%02d/%02d)\n", m->capacity, lm, ls, lf);
    printf("Disk type:    %s\n", rw ? "Phase change" : "Short strategy type (Phthalocyanine or similar)");
    printf("Manuf. index: %d\n", rw ? 11 : 3);
    printf("Manufacturer: Burnerd Virtual Media\n");
    return 0;
}

int toc(ScsiTrace& trace, Drive& d, const Medium* m) {
    printDriveHeader(stdout, d, true);
    if (!unitReady(trace, d, m)) {
        printf("%s: No disk / Wrong disk!\n", kCdrecordProgram);
        return 255;
    }
    // A blank disc passes the ready test but has no table to print, and last below needs at least
    // one track.
    if (m->tracks.empty()) {
        trace.fail("read toc", {0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0}, sense::invalidWriteAddress);
        printf("%s: Cannot read TOC header\n", kCdrecordProgram);
        printf("%s: Cannot read TOC/PMA\n", kCdrecordProgram);
        return 255;
    }
    trace.ok("read toc", {0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0});
    printf("first: 1 last %zu\n", m->tracks.size());
    int no = 1;
    for (const auto& t : m->tracks) {
        int mm, ss, ff;
        msf(t.start, mm, ss, ff);
        // The bracketed address is the same position in 512-byte units, four to a 2048-byte block.
        // Control is 4 for data and 0 for audio, and audio has mode -1.
        printf("track:%4d lba: %9ld (%9ld) %02d:%02d:%02d adr: 1 control: %d mode: %d\n", no++, t.start, t.start * 4,
               mm, ss, ff, t.audio ? 0 : 4, t.audio ? -1 : 1);
    }
    const Track& last = m->tracks.back();
    // The lead-out starts right after the last track: a start of 1000 and 500 blocks put it at
    // 1500.
    long lout = last.start + last.blocks;
    int mm, ss, ff;
    msf(lout, mm, ss, ff);
    printf("track:lout lba: %9ld (%9ld) %02d:%02d:%02d adr: 1 control: %d mode: -1\n", lout, lout * 4, mm, ss, ff,
           last.audio ? 0 : 4);
    return 0;
}

int msinfo(ScsiTrace& trace, Drive& d, const Medium* m) {
    if (!unitReady(trace, d, m)) {
        printf("%s: No disk / Wrong disk!\n", kCdrecordProgram);
        return 255;
    }
    // Tested before the status, because a blanked disc is not "appendable" either and would get
    // the wrong message.
    if (m->blank()) {
        printf("%s: Cannot read session offset\n", kCdrecordProgram);
        return 255;
    }
    if (m->status != "appendable") {
        printf("%s: Cannot read first writable address\n", kCdrecordProgram);
        return 255;
    }
    // Start of the last session and the next writable address, as mkisofs takes them in its -C
    // option.
    printf("%ld,%ld\n", m->lastSessionStart(), m->nextWritable);
    return 0;
}

int eject(const SimStore& store, ScsiTrace& trace, Drive& d) {
    if (takeFault(d, "traystuck", "cdrecord")) {
        // The use of the fault is saved although the eject fails.
        store.save(d);
        trace.fail("start/stop unit", {0x1B, 0, 0, 0, 0x02, 0}, sense::removalPrevented);
        printf("%s: Cannot load/eject media.\n", kCdrecordProgram);
        return 255;
    }
    trace.ok("start/stop unit", {0x1B, 0, 0, 0, 0x02, 0});
    // Ejecting an open tray succeeds and keeps the time at which it was first opened.
    if (!d.trayOpen) {
        d.trayOpen = true;
        d.trayOpenedAt = wallClock();
    }
    store.save(d);
    return 0;
}

int run(int argc, char** argv) {
    CdrecordArgs a;
    try {
        a = parseCdrecordArgs(argc, argv);
    } catch (const std::invalid_argument& e) {
        fprintf(stderr, "%s: %s\n", kCdrecordProgram, e.what());
        fprintf(stderr, "%s: Use 'cdrecord-dummy -help' for a list of options.\n", kCdrecordProgram);
        return 255;
    }
    if (a.version) {
        printf("%s\n", kBanner);
        return 0;
    }
    if (a.help) {
        fputs(kHelp, stderr);
        return 0;
    }
    SimStore store;
    if (a.scanbus) {
        auto lk = store.lock();
        return scanbus(store);
    }
    // -eject counts as a job of its own, so it works without track files.
    bool driveCommand =
        a.inq || a.prcap || a.atip || a.toc || a.msinfo || a.load || !a.blank.empty() || !a.tracks.empty() || a.eject;
    if (!driveCommand) {
        fprintf(stderr, "%s: No track files specified.\n", kCdrecordProgram);
        fprintf(stderr, "%s: Use 'cdrecord-dummy -help' for a list of options.\n", kCdrecordProgram);
        return 255;
    }
    // Comes before the check for dev=, so the list of blanking types can be had without naming a
    // drive.
    if (a.blank == "help") {
        fprintf(stderr,
                "Blanking options:\n"
                "\tall\t\tblank the entire disk\n"
                "\tdisc\t\tblank the entire disk\n"
                "\tdisk\t\tblank the entire disk\n"
                "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
                "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
                "\ttrack\t\tblank a track\n"
                "\tunreserve\tunreserve a track\n"
                "\ttrtail\t\tblank a track tail\n"
                "\tunclose\t\tunclose last session\n"
                "\tsession\t\tblank last session\n");
        return 1;
    }
    if (a.dev.empty()) {
        fprintf(stderr, "%s: No target given: use dev=bus,target,lun or dev=<device file>.\n", kCdrecordProgram);
        return 255;
    }
    // Goes to stderr, apart from the answers on stdout.
    fprintf(stderr, "%s\n", kBanner);

    Drive d;
    {
        auto lk = store.lock();
        auto found = store.resolve(a.dev);
        if (!found) return noDrive(a);
        d = *found;
        // Remembers whether settling changed the drive, so that an untouched drive is not written
        // back. The fault branches save it in any case.
        bool changed = store.settle(d, a.load);
        // A vanishing with a percentage happens in the middle of a write; the writer fires it.
        if (auto f = peekFault(d, "vanish", "cdrecord"); f && (f->param == 0 || a.tracks.empty())) {
            takeFault(d, "vanish", "cdrecord");
            store.save(d);
            return noDrive(a);
        }
        if (auto f = takeFault(d, "hang", "cdrecord")) {
            // Saved before the wait, which may well end with the process being killed.
            store.save(d);
            fflush(stdout);
            hangFor(f->param > 0 ? f->param : 3600);
            return 255;
        }
        if (changed) store.save(d);
    }
    // The lock above has been released by now, as cdrecordBlank takes it again itself. Either call
    // ends the run, and blank= is looked at first.
    if (!a.blank.empty()) return cdrecordBlank(store, a, d);
    if (!a.tracks.empty()) return cdrecordWrite(store, a, d);

    auto lk = store.lock();
    // Re-read under this lock: the faults used up below are saved with the drive.
    d = store.resolve(a.dev).value_or(d);
    auto m = store.medium(d.medium);
    ScsiTrace trace(kCdrecordProgram, a.scsiVerbose > 0, d, stdout);
    int rc = 0;
    // One branch runs, the first that matches in this order, whatever other queries were given.
    // The prcap branch saves nothing because it cannot change the drive.
    if (a.load) {
        trace.ok("start/stop unit", {0x1B, 0, 0, 0, 0x03, 0});
        store.settle(d, true);
        d.trayOpen = false;
        store.save(d);
    } else if (a.inq) {
        printDriveHeader(stdout, d, false);
        // Only the traced form shows TEST UNIT READY; the plain inquiry does not need a medium.
        if (a.scsiVerbose > 0) unitReady(trace, d, m ? &*m : nullptr);
        trace.ok("inquiry", {0x12, 0, 0, 0, 0x24, 0});
        printInquiryFields(stdout, d);
        store.save(d);
    } else if (a.prcap) {
        rc = prcap(d, m ? &*m : nullptr, a.verbose > 0);
    } else if (a.atip) {
        rc = atip(trace, d, m ? &*m : nullptr);
        store.save(d);
    } else if (a.toc) {
        rc = toc(trace, d, m ? &*m : nullptr);
        store.save(d);
    } else if (a.msinfo) {
        rc = msinfo(trace, d, m ? &*m : nullptr);
        store.save(d);
    } else if (a.eject) {
        rc = eject(store, trace, d);
    }
    fflush(stdout);
    return rc;
}

}  // namespace

// Global options go straight into the result, while track options are collected and copied into
// each file name that follows them. -audio, -data, -pad and -nopad stay in force until changed;
// tsize=, padsize= and -isosize serve the next track and are then reset. Order on the command line
// therefore matters. Bad input throws std::invalid_argument.
CdrecordArgs parseCdrecordArgs(int argc, char** argv) {
    CdrecordArgs a;
    TrackArg next;  // options that apply to the following tracks
    bool padNext = false;
    // -1 means not given. padsize= is rounded up to whole 2048-byte blocks, so 2049 bytes become
    // 2.
    long padsizeNext = -1, tsizeNext = -1;
    bool isosizeNext = false;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        auto value = [&](const char* key) -> std::string { return w.substr(std::strlen(key)); };
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        auto starts = [&](const char* key) { return w.rfind(key, 0) == 0; };
        if (starts("dev="))
            a.dev = value("dev=");
        else if (w == "-version" || w == "--version")
            a.version = true;
        else if (w == "-help" || w == "--help" || w == "-h")
            a.help = true;
        else if (w == "-scanbus")
            a.scanbus = true;
        else if (w == "-inq")
            a.inq = true;
        else if (w == "-prcap")
            a.prcap = true;
        else if (w == "-atip")
            a.atip = true;
        else if (w == "-toc")
            a.toc = true;
        else if (w == "-msinfo")
            a.msinfo = true;
        else if (w == "-load")
            a.load = true;
        else if (w == "-eject")
            a.eject = true;
        else if (starts("blank=")) {
            // Checked against the full list here, which lets cdrecordBlank treat the kinds it does
            // not name as a blanking of the whole disc.
            a.blank = value("blank=");
            static const char* const kinds[] = {"help",  "all",       "disc",   "disk",    "fast",   "minimal",
                                                "track", "unreserve", "trtail", "unclose", "session"};
            bool ok = false;
            for (const char* k : kinds) ok = ok || a.blank == k;
            if (!ok) throw std::invalid_argument("Bad blanking type '" + a.blank + "'. Use blank=help.");
        } else if (w == "-dummy")
            a.dummy = true;
        else if (w == "-multi")
            a.multi = true;
        else if (w == "-tao")
            a.tao = true;
        else if (w == "-dao" || w == "-sao")
            a.dao = true;
        else if (w == "-waiti")
            a.waiti = true;
        else if (w == "-overburn")
            a.overburn = true;
        else if (w == "-useinfo")
            a.useinfo = true;
        else if (w == "-text")
            a.text = true;
        else if (w == "-force" || w == "-immed" || w == "-nofix" || w == "-swab" || w == "-fix") {
            // accepted, nothing to simulate
        } else if (w == "-pad")
            padNext = true, next.pad = true;
        else if (w == "-nopad")
            padNext = false, next.pad = false;
        else if (w == "-audio")
            next.audio = true;
        else if (w == "-data" || w == "-mode2" || w == "-xa" || w == "-xa1")
            next.audio = false;
        else if (w == "-isosize")
            isosizeNext = true;
        else if (starts("speed="))
            a.speed = parseInt(value("speed="), "speed=");
        else if (starts("gracetime="))
            a.gracetime = parseInt(value("gracetime="), "gracetime=");
        else if (starts("tsize="))
            tsizeNext = parseSize(value("tsize="), "tsize=");
        else if (starts("padsize="))
            padsizeNext = (parseSize(value("padsize="), "padsize=") + 2047) / 2048;
        else if (starts("driveropts=") || starts("fs=") || starts("timeout=") || starts("ts=") || starts("minbuf=") ||
                 starts("debug=") || starts("kdebug=")) {
            // drive options and buffer sizes change nothing in a simulated drive
        } else if (starts("-v") && w.find_first_not_of('v', 1) == std::string::npos) {
            // Each letter counts, so -vvv adds 3, the same as -v given three times.
            a.verbose += static_cast<int>(w.size() - 1);
        } else if (starts("-V") && w.find_first_not_of('V', 1) == std::string::npos) {
            a.scsiVerbose += static_cast<int>(w.size() - 1);
        } else if (w == "-" || w[0] != '-') {
            // A word with "=" and no "/" is taken for a misspelt option, not a file: "sped=4" is
            // refused, while "./a=b.iso" is a track. A lone "-" is a track as well.
            if (w.find('=') != std::string::npos && w.find('/') == std::string::npos && w != "-")
                throw std::invalid_argument("Bad Option: " + w + ".");
            TrackArg t = next;
            t.path = w;
            t.pad = padNext;
            t.padBlocks = padsizeNext;
            t.tsizeBytes = tsizeNext;
            t.isosize = isosizeNext;
            // File names decide audio the way cdrecord does.
            auto dot = w.rfind('.');
            // The ending makes this track audio even after -data. It changes t and not next, so
            // the following tracks keep the mode set by the options.
            if (dot != std::string::npos) {
                std::string ext = w.substr(dot);
                if (ext == ".wav" || ext == ".WAV" || ext == ".au" || ext == ".AU") t.audio = true;
            }
            a.tracks.push_back(t);
            // These three were meant for the track just added and must not reach the next one.
            padsizeNext = -1;
            tsizeNext = -1;
            isosizeNext = false;
        } else {
            throw std::invalid_argument("Bad Option: " + w + ".");
        }
    }
    // A CD holds at most 99 tracks.
    if (a.tracks.size() > 99) throw std::invalid_argument("Too many tracks specified.");
    return a;
}

void printInquiryFields(FILE* out, const Drive& d) {
    fprintf(out, "Device type    : Removable CD-ROM\n");
    fprintf(out, "Version        : 0\n");
    fprintf(out, "Response Format: 2\n");
    fprintf(out, "Capabilities   : \n");
    fprintf(out, "Vendor_info    : '%-8s'\n", d.vendor.c_str());
    fprintf(out, "Identifikation : '%-16s'\n", d.product.c_str());
    fprintf(out, "Revision       : '%-4s'\n", d.revision.c_str());
    bool dvd = false;
    // A DVD type counts only with a speed above 0. Without one, a drive with any write speeds is a
    // CD-RW and one with none is a CD-ROM.
    for (const auto& [t, v] : d.writeSpeeds) dvd = dvd || (isDVD(t) && v > 0);
    fprintf(out, "Device seems to be: Generic mmc2 %s.\n",
            dvd ? "DVD-R/DVD-RW" : (d.writeSpeeds.empty() ? "CD-ROM" : "CD-RW"));
    fflush(out);
}

void printDriveHeader(FILE* out, const Drive& d, bool withDriver, const std::function<void()>& identified) {
    int b = 0, t = 0, l = 0;
    // Numbers that cannot be read from the address stay 0.
    sscanf(d.address.c_str(), "%d,%d,%d", &b, &t, &l);
    fprintf(out, "scsidev: '%s'\n", d.address.c_str());
    fprintf(out, "scsibus: %d target: %d lun: %d\n", b, t, l);
    // The plain inquiry stops here, because its caller prints the inquiry fields itself after the
    // command trace.
    if (!withDriver) return;
    printInquiryFields(out, d);
    if (identified) {
        // The callback prints to stdout, which may not be the stream in out. Flushing before and
        // after it keeps the lines in order where both end up in one place.
        fflush(out);
        identified();
        fflush(stdout);
    }
    fprintf(out, "Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
    fprintf(out, "Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
    fprintf(out, "Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
    fflush(out);
}

void graceCountdown(int seconds, double scale) {
    // Ends without a newline, so line buffering would hold it back; hence the flush here and after
    // every step.
    printf("Last chance to quit, starting real write in %4d seconds.", seconds);
    fflush(stdout);
    for (int s = seconds - 1; s >= 0; --s) {
        sleepSimulated(1, scale);
        // Thirteen backspaces cover the four-digit number and " seconds.", so the count is
        // overwritten in place. It runs from seconds - 1 down to 0, and with 0 seconds the loop is
        // skipped.
        printf("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", s);
        fflush(stdout);
    }
    printf(" Operation starts.\n");
    fflush(stdout);
}

// Checks the disc under the lock, waits without it, then locks again to change the disc. It works
// on its own copy of the drive. With -dummy the wait and the messages stay, but the disc is left
// as it was.
int cdrecordBlank(const SimStore& store, const CdrecordArgs& a, Drive d) {
    double scale = store.timeScale();
    std::optional<Medium> m;
    {
        auto lk = store.lock();
        d = store.drive(d.index).value_or(d);
        m = store.medium(d.medium);
        printDriveHeader(stdout, d, true);
        ScsiTrace trace(kCdrecordProgram, a.scsiVerbose > 0, d, stdout);
        const Sense* s = testUnitReady(d, m ? &*m : nullptr, "cdrecord");
        // Saved before the result is looked at, so a fault used up by the test is recorded on the
        // failing path too.
        store.save(d);
        if (s) {
            trace.fail("test unit ready", {0, 0, 0, 0, 0, 0}, *s);
            printf("%s: No disk / Wrong disk!\n", kCdrecordProgram);
            return 255;
        }
        // DVD+RW and BD-RE are refused here, although they are rewritable.
        if (!(m->type == "CD-RW" || m->type == "DVD-RW")) {
            trace.fail("blank unit", {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, sense::incompatibleFormat);
            printf("%s: Cannot blank disk, aborting.\n", kCdrecordProgram);
            return 255;
        }
    }
    int speed = d.maxWriteSpeed(m->type);
    // speed= can only lower the drive's own maximum. The floor of 1 on the next line keeps the
    // divisions below from dividing by zero.
    if (a.speed > 0 && a.speed < speed) speed = a.speed;
    if (speed <= 0) speed = 1;
    printf("Current Secsize: 2048\n");
    printf("Starting to write CD/DVD at speed %d.0 in %s BLANK mode for single session.\n", speed,
           a.dummy ? "dummy" : "real");
    graceCountdown(a.gracetime, scale);
    std::string kind = a.blank;
    double seconds;
    // A full blanking takes as long as writing the whole disc: 336000 blocks at 4x need 1120
    // seconds. The other kinds take a short fixed run, 65 seconds at 4x.
    if (kind == "all" || kind == "disc" || kind == "disk")
        seconds = std::max(m->usedBlocks(), m->capacity) / kCdBlocksPerSecond / speed;
    else
        seconds = 240.0 / speed + 5;
    printf("Blanking %s\n", seconds > 300 ? "entire disk" : "PMA, TOC, pregap");
    fflush(stdout);
    sleepSimulated(seconds, scale);
    if (!a.dummy) {
        auto lk = store.lock();
        // The disc may have been ejected or swapped during the wait, so the drive and medium are
        // read again and compared by name before anything is erased.
        Drive now = store.drive(d.index).value_or(d);
        auto cur = store.medium(now.medium);
        if (!cur || cur->name != m->name || now.trayOpen) {
            printf("%s: Cannot blank disk, medium was removed.\n", kCdrecordProgram);
            return 255;
        }
        // Drops the tracks of the last session and makes its start writable again. A disc with a
        // single session does not match and falls through to the last branch, which blanks it
        // whole.
        if (kind == "session" && cur->sessionCount() > 1) {
            int last = cur->sessionCount();
            // Read before the tracks are replaced, since afterwards the last session would be
            // another one.
            long start = cur->lastSessionStart();
            std::vector<Track> keep;
            for (const auto& t : cur->tracks)
                if (t.session != last) keep.push_back(t);
            cur->tracks = keep;
            cur->status = "appendable";
            cur->nextWritable = start;
        } else if (kind == "track" && cur->tracks.size() > 1) {
            // Works like the session case, for one track: its start is read before it is removed.
            // A disc with just one track is blanked whole.
            long start = cur->tracks.back().start;
            cur->tracks.pop_back();
            cur->status = "appendable";
            cur->nextWritable = start;
        } else if (kind == "unclose") {
            if (cur->status == "complete" && !cur->tracks.empty()) {
                cur->status = "appendable";
                // Leaves room for the lead-out and the next lead-in, 11400 blocks after the first
                // session and 6900 after later ones: 300000 used blocks in one session put the
                // next write at 311400.
                cur->nextWritable = cur->usedBlocks() + (cur->sessionCount() == 1 ? 11400 : 6900);
            }
        } else if (kind == "trtail" || kind == "unreserve") {
            // nothing is reserved on a simulated disc
        } else {
            // Reached by the full and the minimal kinds alike. This is the one branch that empties
            // the image; the others change the records and leave the data in place.
            cur->tracks.clear();
            cur->status = "blank";
            cur->nextWritable = 0;
            ImageFile img(store.imagePath(cur->name), true);
            img.truncateBlocks(0);
        }
        store.save(*cur);
    }
    // Prints the nominal time, not the scaled one that was really spent waiting.
    printf("Blanking time: %8.3fs\n", seconds);
    if (a.eject) {
        auto lk = store.lock();
        // Read again under the new lock, as the one for the blanking has ended. The tray opens
        // after a dummy run too.
        Drive now = store.drive(d.index).value_or(d);
        now.trayOpen = true;
        now.trayOpenedAt = wallClock();
        store.save(now);
    }
    fflush(stdout);
    return 0;
}

}  // namespace sim

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return sim::run(argc, argv);
    } catch (const std::exception& e) {
        // Pushes out what was already printed, so the error message comes after it.
        fflush(stdout);
        fprintf(stderr, "%s: %s\n", sim::kCdrecordProgram, e.what());
        return 255;
    }
}
