// DVD writing with growisofs: formatting with dvd+rw-format, the growisofs
// run for a data tree, an image or another drive's disc with its progress
// and error lines, the retrying write entry and the blanking of DVD-RW,
// DVD+RW and BD-RE media. Blu-ray media take the same path as DVD.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "burn/BurnJob.h"
#include "burn/DataTree.h"
#include "burn/MediumInspection.h"
#include "burn/MkisofsArgs.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "config/MediaTypes.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "store/Session.h"
#include "sys/Process.h"
#include "sys/ScratchFiles.h"
#include "sys/ToolOutputLines.h"

namespace {

// In blocks of 2048 bytes: 2295104 * 2048 = 4700372992 bytes.
constexpr int kDvdBlocks = 2295104;   // a single-layer DVD, for media of no known size
constexpr int kLineSeconds = 120;     // silence allowed while writing
constexpr int kLeadOutSeconds = 300;  // silence allowed once the lead-out is written
constexpr int kWriteRuns = 3;         // runs of a drive that cannot be opened
// Below the daemon's runtime directory.
constexpr const char* kBlankTree = "Burnerd/blank";

using Text::startsWith;

// stat follows links, so a link to a directory counts; a path that cannot be examined does not.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* deviceFileOf(int index) { return theConfig->writers[index].deviceFile.c_str(); }

// The path of the session's first track, which is the data tree or the image to write. Throws when
// no session is open or it has no track.
std::string firstTrackPath(BurnJob* job) {
    if (job->session == nullptr) throw new Exception("no open session");
    // The DVD workers of one connection walk the tracks at the same time.
    std::lock_guard<std::recursive_mutex> walk(job->session->trackLock());
    const FilePath* track = job->session->firstTrack();
    if (track == nullptr) throw new Exception("empty session");
    // The string is built before the lock is given back, so the caller needs no lock to use it.
    return track->str();
}

bool laserOff(const BurnOptions& options) { return options.laserOff || !theConfig->laser; }

// The medium's size: what the drive reported, else the size of its type.
int capacityBlocks(const MediumRecord& m) {
    // Zero means the drive reported no size. A type the table does not know either ends at
    // kDvdBlocks.
    if (m.reportedBlocks > 0) return m.reportedBlocks;
    int blocks = MediaTypes::tableBlocks(m.mediumType.c_str());
    return blocks > 0 ? blocks : kDvdBlocks;
}

bool formatsWhenBlank(const String& type) {
    return type.equals("DVD+RW") || type.equals("DVD-RW") || type.equals("BD-RE");
}

// Bytes that growisofs is about to write, as far as known before it runs:
// the data tree's files, linked ones included (the file system adds a
// little), the image file's size for an image; -1 when not known.
long long sourceBytes(int sourceKind, const std::string& first) {
    // A path that is a plain file gives that file's size, and one that cannot be examined gives 0.
    if (sourceKind == 1) return DataTree::survey(first).bytes;
    struct stat st;
    if (sourceKind == 2 && stat(first.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<long long>(st.st_size);
    return -1;
}

}  // namespace

// Runs dvd+rw-format and passes its progress on. A silence of kLineSeconds throws, while a nonzero
// result is only logged, so writeDVD goes on to growisofs after it.
void BurnJob::run_DVDplusRW_format(bool force) {
    WriterSlot& slot = currentWriterSlot();
    int writer = MediumInspection::writerIndex(*this);
    Log* log = processLog();
    slot.fifoPercent = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::kWriting;
    slot.jobStart = time(nullptr);
    sendMessage("HINT", "%s", "dvd-format started");
    log->log(3, "ServerPro::run_DVDplusRW_format");

    Process format(theConfig->getToolPath("dvd+rw-format"));
    if (force) format.addArg("-force");
    format.addArg(deviceFileOf(writer));
    format.logArgs();
    format.setOutputLog(nextToolLogName().c_str());
    format.start(nullptr, false);
    format.closeStdin();
    for (;;) {
        char* line = format.readLineWithin(kLineSeconds, "run_DVDplusRW_format timeout");
        if (line == nullptr) break;
        sendMessage("MKISOFS", "%s", line);
        float p = 0;
        // A line "* formatting 42.5%" sends 42.5 to the client and stores 42 in the slot.
        if (sscanf(line, "* formatting %f", &p) == 1) {
            sendMessage("HINT", "%s %f", "percentDone", static_cast<double>(p));
            slot.percentDone = static_cast<int>(p);
        }
    }
    int result = format.getResult();
    if (result != 0) log->log(1, String::tmp->append("result of dvd+rw-format = ")->append(result));
}

void BurnJob::writeDVD(const char*) {
    WriterSlot& slot = currentWriterSlot();
    const MediumRecord& m = slot.medium;
    // Formatting stands outside the loop, so a repeated growisofs run does not format again.
    // Write-once media are formatted only if the job asks for it.
    if (options.format || (m.isBlank == 1 && formatsWhenBlank(m.mediumType))) run_DVDplusRW_format(true);
    for (int run = 1;; ++run) {
        try {
            growisofs();
            return;
        } catch (Exception* raw) {
            // Only a drive that could not be opened is tried again; after the third such run, or
            // on another error, the exception goes on. The rethrow must come before ExceptionPtr
            // takes the object, which would delete it on the way out.
            if (dynamic_cast<DeviceOpenException*>(raw) == nullptr || run >= kWriteRuns) throw;
            ExceptionPtr e(raw);
            processLog()->log(
                2, String::tmp->append("growisofs: ")->append(e->getMessage())->append(", run ")->append(run + 1));
        }
    }
}

// One run of growisofs. sourceKind selects the source: 0 the disc in the reader, 1 a data tree, 2
// an image file. The steps are the room check, the arguments, the reading of output lines into
// slot and medium record, and last the judgement of the result.
void BurnJob::growisofs() {
    WriterSlot& slot = currentWriterSlot();
    int writer = MediumInspection::writerIndex(*this);
    MediumRecord& m = slot.medium;
    Log* log = processLog();
    const std::string device = deviceFileOf(writer);
    std::string first;
    if (sourceKind != 0)
        first = firstTrackPath(this);
    else if (readerIndex < 0 || readerIndex >= theConfig->writerCount)
        throw new Exception("Internal error: Has no reader");

    // Only a data tree can be added to a disc, and only to one not known to be blank. Blanking or
    // formatting asks for a new start, so they rule it out.
    const bool append = !options.blankTOC && !options.format && sourceKind == 1 && m.isBlank != 1;
    // A job that cannot fit is refused before the drive is touched: a
    // write-once disc would be spoilt half-way.
    const int capacity = capacityBlocks(m);
    // Appending has just the free blocks the drive reported; a new start has the whole disc, as
    // does an append without a reported figure.
    const long long room = append && m.reportedFree >= 0 ? m.reportedFree : capacity;
    const long long bytes = sourceBytes(sourceKind, first);
    // room is a long long because the product exceeds an int: 2295104 blocks are 4700372992 bytes.
    // An unknown size of -1 passes the check.
    if (bytes > room * 2048 && !theConfig->getActiveBoolean("overburnSupport")) throw new Exception("may not fit");

    slot.fifoPercent = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::kWriting;
    // Both start at the full capacity; blocksFree is corrected when growisofs names the next
    // writable address.
    m.blocksTotal = capacity;
    m.blocksFree = capacity;
    slot.jobStart = time(nullptr);
    sendMessage("HINT", "%s", "growisofs started");

    Process gi(theConfig->getToolPath("growisofs"));
    // -M adds a session to the disc, -Z starts it anew.
    gi.addArg(append ? "-M" : "-Z");
    if (sourceKind == 2)
        gi.addArg((device + "=" + first).c_str());
    else if (sourceKind == 0)
        gi.addArg((device + "=" + deviceFileOf(readerIndex)).c_str());
    else
        gi.addArg(device.c_str());
    std::string force = "-use-the-force-luke=notray";
    if (options.blankTOC || options.format) force += ",tty";
    if (m.mediumType.equals("DVD+R_DL")) force += ",4gms";
    gi.addArg(force.c_str());
    if (laserOff(options)) gi.addArg("-dry-run");
    if (theConfig->getActiveBoolean("overburnSupport")) gi.addArg("-overburn");
    if (options.speed > 0) gi.addArg("-speed=%d", options.speed);
    // The flag needs a VIDEO_TS directory as well as the option. An image never gets it, since no
    // directory lies below a file.
    if (options.DVDVideo && sourceKind != 0) {
        std::string dir = first;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (isDirectory(dir + "/VIDEO_TS") || isDirectory(dir + "/video_ts")) gi.addArg("-dvd-video");
    }
    // growisofs runs the mkisofs it finds in MKISOFS; only this child gets it.
    gi.setEnv("MKISOFS", theConfig->getToolPath("mkisofs"));
    log->log(3, String::tmp->append("ServerPro::growisofs ")->append(sourceKind == 0 ? "copy" : first.c_str()));
    // For a tree the remaining arguments and the start are left to buildMkisofsArgs; the other
    // sources start here. Either way the process runs before its output is read below.
    if (sourceKind == 1) {
        buildMkisofsArgs(this, &gi);
    } else {
        gi.logArgs();
        gi.setOutputLog(nextToolLogName().c_str());
        gi.start(nullptr, false);
    }
    gi.closeStdin();

    int limit = kLineSeconds;
    double base = 0;
    bool stoppedAfterLeadOut = false;
    std::string lastError;
    for (;;) {
        char* raw = nullptr;
        try {
            raw = gi.readLineWithin(limit, "growisofs timeout");
        } catch (Exception* e) {
            // A timeout counts as the end only after the lead-out line has raised limit. Other
            // errors and earlier silence are thrown on, before ExceptionPtr owns the object.
            if (!isTimeout(e) || limit == kLineSeconds) throw;
            ExceptionPtr held(e);
            // Silence while the lead-out is written: the data is on the disc.
            stoppedAfterLeadOut = true;
            break;
        }
        if (raw == nullptr) break;
        const std::string text(raw);
        const char* line = text.c_str();
        sendMessage("MKISOFS", "%s", line);
        const GrowisofsLine g = GrowisofsLine::parse(line);
        // This type is what makes writeDVD try again; the plain Exception below ends the write at
        // once.
        if (g.openFailed) throw new DeviceOpenException(String::tmp->append("unable to open ")->append(device.c_str()));
        if (g.aborting || g.wantsZ) throw new Exception(String::tmp->append(line));
        // An error line does not stop the run. The last one is kept and becomes the exception's
        // text if the result is not 0.
        if (g.isError) {
            lastError = g.errorText;
            continue;
        }
        // growisofs reloads the tray itself, so the flag for a reload before verification is
        // cleared.
        if (g.reloadingTray) {
            reloadBeforeVerify = false;
            continue;
        }
        // Percentages start again from 0 for this phase. The line is not finished with here and
        // goes on to the tests below.
        if (g.leadOut) {
            limit = kLeadOutSeconds;
            slot.percentDone = 0;
            slot.state = WriterSlot::kFixating;
            sendMessage("HINT", "%s", "fixating");
        }
        if (g.hasNextWritable) {
            // Blocks before the next writable address are in use. 512 blocks of 2048 bytes make
            // one MB, hence the division in the log line.
            m.blocksFree = m.blocksTotal - g.nextWritable;
            // Marks the start as not yet known; the next percentage becomes it.
            base = -1;
            log->log(2, String::tmp->append(g.nextWritable / 512)->append(" MB already in use"));
        }
        if (g.hasBytes) {
            long long p = GrowisofsLine::bytePercent(g.bytesDone, g.bytesTotal);
            sendMessage("HINT", "%s %f", "percentDone", static_cast<double>(p));
            slot.percentDone = static_cast<int>(p);
            // The total in bytes becomes blocks: 1048576000 bytes are 512000, leaving 1783104 of
            // 2295104.
            m.blocksRemaining = static_cast<int>(m.blocksTotal - g.bytesTotal / 2048);
            continue;
        }
        if (!g.hasNumber) continue;
        if (g.extentsWritten) {
            sendMessage("HINT", "%s", "percentDone 100");
            // Extents are blocks of 2 KB: 51200 extents are 102400 KB, logged as 100 MB.
            m.imageKBWritten = static_cast<int>(g.number * 2);
            m.blocksRemaining = static_cast<int>(m.blocksTotal - g.number);
            log->log(2,
                     String::tmp->append("mkisofs extentsWritten = ")->append(m.imageKBWritten / 1024)->append(" MB"));
        }
        if (g.isKBytes) {
            sendMessage("HINT", "KByte %ld", g.number * 2);
        } else if (g.hasPercent) {
            double p = g.percent;
            if (base < 0) base = p;
            // Stretches the percentages after the start over 0 to 100: with a start of 40, 70
            // becomes 100 * 30 / 60 = 50. A start of 0 changes nothing, and one of 100 is left out
            // as it would divide by zero.
            if (base < 100) p = 100 * (p - base) / (100 - base);
            sendMessage("HINT", "%s %f", "percentDone", p);
            slot.percentDone = static_cast<int>(p);
            if (sourceKind == 0 && readerIndex >= 0) WriterTable::entry(readerIndex).percentDone = static_cast<int>(p);
        }
    }

    // The client gets kilobytes, twice the number of 2048-byte blocks.
    sendMessage("HINT", "capacity %d %d %d", m.blocksTotal * 2, m.blocksFree * 2, m.blocksRemaining * 2);
    log->log(4, String::tmp->append("blocks0 = ")
                    ->append(m.blocksTotal)
                    ->append(", blocks1 = ")
                    ->append(m.blocksFree)
                    ->append(", blocks2 = ")
                    ->append(m.blocksRemaining));
    int r = gi.getResult();
    if (r == 0) return;
    log->log(1, String::tmp->append("result of growisofs = ")->append(r));
    // An error text from the tool says more than its exit code, so it is tried first. Results from
    // 2 to 127 without such a text are only logged.
    if (!lastError.empty())
        throw new Exception(String::tmp->append("growisofs [")->append(lastError.c_str())->append("]"));
    if (r == 1) throw new Exception("growisofs failed");
    // A tool that could not run or died by a signal we did not send has
    // written nothing that could count as a success.
    if (r >= 128 && !stoppedAfterLeadOut) throw new Exception("growisofs failed");
}

// Blanks the medium the client named: options.medium decides, not the type found in the drive.
// Types other than the three rewritable ones go to blankCD; these three are overwritten by
// growisofs.
void BurnJob::run_cdrecordBlank(const char* mode) {
    if (!options.medium.equals("DVD-RW") && !options.medium.equals("DVD+RW") && !options.medium.equals("BD-RE")) {
        blankCD(mode);
        return;
    }
    WriterSlot& slot = currentWriterSlot();
    int writer = MediumInspection::writerIndex(*this);
    MediumRecord& m = slot.medium;
    Log* log = processLog();
    slot.fifoPercent = 100;
    slot.percentDone = 0;
    slot.state = WriterSlot::kBlanking;
    m.blocksTotal = capacityBlocks(m);
    m.blocksFree = m.blocksTotal;
    slot.jobStart = time(nullptr);
    sendMessage("HINT", "%s", "growisofs started");
    log->log(3, String::tmp->append("DVDplusRW::run_cdrecordBlank ")->append(mode != nullptr ? mode : ""));

    const std::string device = deviceFileOf(writer);
    // "all" overwrites the disc with zeros. Other modes, a null one included, only put an empty
    // file system on it.
    const bool all = mode != nullptr && strcmp(mode, "all") == 0;
    // An empty file system replaces the old one; the directory must be ours,
    // so nobody else's files end up on the disc. When another user holds the
    // usual name, a fresh directory of our own serves instead.
    std::string tree;
    // Declared outside the block below so that a directory made there lasts until growisofs has
    // ended, on an exception too. It stays null when the usual directory serves, and then nothing
    // is removed.
    std::unique_ptr<char, void (*)(char*)> ownTree(nullptr, [](char* p) {
        rmdir(p);
        free(p);
    });
    if (!all) {
        tree = ScratchFiles::runtimePath(kBlankTree);
        try {
            ScratchFiles::privateDirectoryBelow(ScratchFiles::runtimeDirectory(), tree);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            log->log(2, String::tmp->append(e->getMessage())->append(", using a new directory"));
            char* made = strdup(ScratchFiles::runtimePath("Burnerd-blank-XXXXXX").c_str());
            // mkdtemp fills in the X characters in place, so it needs a writable copy. free
            // accepts the null of a failed strdup.
            if (made == nullptr || mkdtemp(made) == nullptr) {
                free(made);
                throw new Exception("cannot create a blank directory");
            }
            ownTree.reset(made);
            tree = made;
        }
    }
    Process gi(theConfig->getToolPath("growisofs"));
    gi.addArg("-Z");
    if (all) {
        // growisofs takes the device after "=" as an image, here an endless one of zeros.
        gi.addArg((device + "=/dev/zero").c_str());
    } else {
        gi.addArg(device.c_str());
        gi.addArg(tree.c_str());
    }
    gi.addArg("-use-the-force-luke");
    if (laserOff(options)) gi.addArg("-dry-run");
    if (options.speed > 0) gi.addArg("-speed=%d", options.speed);
    gi.setEnv("MKISOFS", theConfig->getToolPath("mkisofs"));
    gi.logArgs();
    gi.setOutputLog(nextToolLogName().c_str());
    gi.start(nullptr, false);
    gi.closeStdin();
    for (;;) {
        char* line = gi.readLineWithin(kLineSeconds, "growisofs timeout");
        if (line == nullptr) break;
        sendMessage("MKISOFS", "%s", line);
        long long done = 0, total = 0;
        // Matches lines that begin with two byte counts, such as "1048576/4700372992"; other lines
        // are only passed on. A total of 0 is left out as no percentage can be formed from it.
        if (sscanf(line, "%lld/%lld", &done, &total) == 2 && total > 0) {
            long long p = GrowisofsLine::bytePercent(done, total);
            sendMessage("HINT", "%s %f", "percentDone", static_cast<double>(p));
            slot.percentDone = static_cast<int>(p);
        }
    }
    int r = gi.getResult();
    if (r != 0) {
        log->log(1, String::tmp->append("result of growisofs = ")->append(r));
        // Exit code 1 and codes from 128 up fail the job; others are only logged.
        if (r == 1 || r >= 128) throw new Exception("growisofs failed");
    }
}
