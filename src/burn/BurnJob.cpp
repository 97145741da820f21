// The job side of the burn commands: what happens between the reservation
// of a writer and the moment it is free again. The wait for a usable medium
// with the waiting text, the copies of the open session on one writer, the
// frame that frees the writer after a burnSession job, the copies over
// several writers, and the blank command.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "burn/BurnJob.h"
#include "burn/ChecksumReport.h"
#include "burn/Worker.h"
#include "burn/WriterQueues.h"
#include "burn/WriterReservation.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "config/MediaTypes.h"
#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/Log.h"
#include "store/Session.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) fclose(f);
    }
};

// The report of one copy of a data tree: its files' sums (taken while the
// disc was written), what verification found, the image's sum when an
// image file was made. A report that cannot be written is logged, never
// the end of a copy that is on the disc.
void writeReport(BurnJob& job, std::vector<ChecksumReport::FileSum> files, bool verified,
                 const std::string& imageFile) {
    static std::atomic<unsigned> counter{0};
    if (verified) {
        const ChecksumReport::Findings& f = ChecksumReport::lastVerification();
        ChecksumReport::applyVerification(files, f.errors, f.finished);
    }
    char stamp[32];
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &t);
    std::string name = std::string(stamp) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    std::string imageSha = imageFile.empty() ? "" : ChecksumReport::hashFile(imageFile);
    try {
        ChecksumReport::save(name, ChecksumReport::render(name, job.user.c_str(), files, imageSha));
        job.sendMessage("HINT", "report %s", name.c_str());
        ChecksumReport::lastReportName() = name;
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        processLog()->log(1, String::tmp->append("checksum report: ")->append(e->getMessage()));
    }
}

// The sums of a tree taken on a thread of their own. A thread that cannot
// be started or a tree too big for memory gives no sums (and no report),
// never the end of the job.
std::future<std::vector<ChecksumReport::FileSum>> sumsBeside(const std::string& tree) {
    auto hash = [tree] {
        try {
            return ChecksumReport::hashTree(tree);
        } catch (const std::exception& e) {
            processLog()->log(1, String::tmp->append("checksum report: ")->append(e.what()));
            return std::vector<ChecksumReport::FileSum>();
        }
    };
    try {
        return std::async(std::launch::async, hash);
    } catch (const std::exception& e) {
        processLog()->log(1, String::tmp->append("checksum report: ")->append(e.what()));
        return {};
    }
}

// SHA256SUMS for the disc's root: a directory of its own in the session
// directory, merged into the image, removed with the copy.
class SumsFile {
public:
    SumsFile() = default;
    SumsFile(const SumsFile&) = delete;
    SumsFile& operator=(const SumsFile&) = delete;
    ~SumsFile() {
        ChecksumReport::extraImageRoot().clear();
        if (dir_.empty()) return;
        unlink((dir_ + "/SHA256SUMS").c_str());
        rmdir(dir_.c_str());
    }
    std::future<std::vector<ChecksumReport::FileSum>> make(const std::string& sessionDir, const std::string& tree,
                                                           int writer) {
        struct stat st;
        if (lstat((tree + "/SHA256SUMS").c_str(), &st) == 0)
            throw new Exception("the data already holds a file SHA256SUMS");
        std::vector<ChecksumReport::FileSum> files;
        try {
            files = ChecksumReport::hashTree(tree);
        } catch (const std::exception& e) {
            throw new Exception(String::tmp->append("cannot make SHA256SUMS: ")->append(e.what()));
        }
        dir_ = sessionDir + "/sums-" + std::to_string(writer);
        unlink((dir_ + "/SHA256SUMS").c_str());
        if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) throw new Exception("cannot make SHA256SUMS");
        std::string text = ChecksumReport::sha256sums(files);
        int fd = open((dir_ + "/SHA256SUMS").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok) throw new Exception("cannot write SHA256SUMS");
        ChecksumReport::extraImageRoot() = dir_;
        std::promise<std::vector<ChecksumReport::FileSum>> done;
        done.set_value(std::move(files));
        return done.get_future();
    }

private:
    std::string dir_;
};

void replaceFirst(std::string& text, const std::string& what, const std::string& by) {
    size_t p = text.find(what);
    if (p != std::string::npos) text.replace(p, what.size(), by);
}

// Every medium figure back to its start value before a new medium is
// examined; burnFree belongs to the drive, not to the medium, and stays.
void resetMedium(MediumRecord& m) {
    m.isBlank = -1;
    m.blocksTotal = 0;
    m.blocksFree = 0;
    m.blocksRemaining = 0;
    m.reportedBlocks = 0;
    m.reportedFree = -1;
    m.sectorSize = 2048;
    m.singleSession = false;
    m.erasable = false;
    m.imageBlocks = 0;
    m.imageKBWritten = 0;
    m.lastSessionStart = -1;
    m.nextWritable = -1;
    m.manufacturerIndex = -2;
    m.mediumType.set("CD-R");
    m.preparerId.set("");
    m.writeSpeed = 1;
    m.hasDataTrack = false;
}

// What the history calls the job: a data tree, audio or a disc image.
std::string jobCodeOf(const FilePath* track) {
    if (track == nullptr) throw new Exception("empty session");
    struct stat st;
    if (stat(track->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "S";
    const std::string path = track->str();
    if (path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".wav") == 0) return "A";
    return "I";
}

bool discPresent(BurnJob* job) {
    try {
        return job->noDisc(false) == 0;
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return false;
    }
}

// A job that failed with its writer still reserved takes the disc out where
// the configuration ejects after a job; a failing eject changes nothing of
// the failure.
void ejectAfterFailure(BurnJob* job, const WriterReservation& writer) {
    if (!writer.isReserved()) return;
    try {
        if (discPresent(job) && theConfig->getActiveBoolean("ejectOnDone"))
            job->ejectIgnoringErrors("eject after the job failed: ");
    } catch (Exception* other) {
        ExceptionPtr e(other);
    }
}

}  // namespace

BurnJob::BurnJob(JobReporter& r, const BurnOptions& o, Session* s) : reporter(r), options(o), session(s) {}

void BurnJob::replyOk(const char* format, ...) {
    // As long as the session's own replies may be.
    char text[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    reporter.replyOkText(text);
}

void BurnJob::sendMessage(const char* kind, const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    reporter.sendMessage(kind, String::tmp->append(text));
}

void BurnJob::sendMessage(const char* kind, String* tmpText) { reporter.sendMessage(kind, tmpText); }

void BurnJob::sendStatus(int code, String* tmpText, int level) { reporter.sendStatus(code, tmpText, level); }

bool BurnJob::ejectIgnoringErrors(const char* failureText) {
    try {
        ejectMedium();
        return true;
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        processLog()->log(2, String::tmp->append(failureText)->append(e->getMessage()));
        return false;
    }
}

void BurnJob::sendInsertMessage() {
    WriterSlot& slot = currentWriterSlot();
    (void)slot;
    int index = WriterTable::ownedIndex();
    std::unique_ptr<FILE, FileCloser> file(fopen(theConfig->waitForCDFile.c_str(), "re"));
    if (!file) {
        sendMessage("INFO", String::tmp->append("Please insert a ")->append(options.medium)->append("!"));
        return;
    }
    const std::string minutes = std::to_string(theConfig->getActiveInt("waitForCD"));
    std::string number, name;
    if (index >= 0 && index < theConfig->writerCount) {
        number = std::to_string(theConfig->writers[index].number);
        name = theConfig->writers[index].name.str();
    }
    const bool dvd = MediaTypes::writtenByGrowisofs(options.medium.c_str());
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        std::string text(buffer);
        replaceFirst(text, "\n", "");
        replaceFirst(text, "%d", minutes);
        replaceFirst(text, "$reservedMinutes", minutes);
        replaceFirst(text, "$writerNo", number);
        replaceFirst(text, "$writerType", name);
        if (dvd) replaceFirst(text, "CD-R(W)", options.medium.str());
        sendMessage("INFO", String::tmp->append(text));
    }
}

void BurnJob::waitForMedium() {
    WriterSlot& slot = currentWriterSlot();
    Log* log = processLog();
    if (theConfig->getActiveBoolean("ejectOnReservation")) ejectMedium();
    resetMedium(slot.medium);
    slot.reservedUntil.store(time(nullptr) + static_cast<time_t>(theConfig->getActiveInt("waitForCD")) * 60);
    sendInsertMessage();
    if (options.burnOffline) {
        // The workers of one connection all get here: the client hears it once.
        if (!reporter.isOffline()) replyOk("burning offline");
        reporter.goOffline();
    } else {
        sendMessage("HINT", String::tmp->append("writer reserved"));
    }
    log->log(2, String::tmp->append("writer reserved - waiting for ")
                    ->append(options.medium.isEmpty() ? "medium" : options.medium.c_str()));

    // A worker that comes back for another copy after a cancel of the whole
    // job must not start it.
    bool cancelled = connectionCancelled();
    bool timedOut = false;
    for (;;) {
        bool disc = false;
        try {
            disc = noDisc(true) == 0;
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            log->log(3, String::tmp->append("Server::waitForMedium: ")->append(e->getMessage()));
        }
        if (disc && !cancelled && !timedOut && isMediumOK()) {
            sendMessage("HINT", String::tmp->append("CD detected"));
            return;
        }
        if (cancelled || timedOut) {
            // The tray is closed for tidiness; the reason the job ends is the
            // wait, not a tray that would not close.
            try {
                loadMedium();
            } catch (Exception* raw) {
                ExceptionPtr e(raw);
                log->log(2, String::tmp->append("Server::waitForMedium: ")->append(e->getMessage()));
            }
            if (cancelled) throw new CancelledException("reservation cancelled");
            throw new Exception("reservation timeout");
        }
        if (options.burnOffline) {
            sleep(5);
            cancelled = cancelAll.load();
        } else {
            cancelled = wasCancelled(5) || connectionCancelled();
            // A worker's listener answers at once; its next round waits a
            // moment so that it does not ask the drive without a pause.
            if (!cancelled && std::this_thread::get_id() != commandThread) sleep(1);
        }
        timedOut = time(nullptr) > slot.reservedUntil.load();
    }
}

void BurnJob::clearImageFile() {
    int index = WriterTable::ownedIndex();
    if (index < 0) throw new Exception("Internal error: Has no writer");
    if (!theConfig->removeSessions || theConfig->getActiveBoolean("imageOnTheFly")) return;
    if (index >= theConfig->writerCount) return;
    const char* path = theConfig->writers[index].imageFile.c_str();
    if (path == nullptr || path[0] == '\0') return;
    // Emptied, never made: a missing file stays missing, a link is not followed.
    int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd >= 0) close(fd);
}

void BurnJob::burnSessionOnWriter() {
    WriterSlot& slot = currentWriterSlot();
    Log* log = processLog();
    if (session == nullptr) throw new Exception("no open session");
    std::string code;
    {
        std::lock_guard<std::recursive_mutex> walk(session->trackLock());
        code = jobCodeOf(session->firstTrack());
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(copiesLock);
            if (copiesToDo <= 0) return;
            copiesToDo--;
        }
        try {
            waitForMedium();
        } catch (Exception* raw) {
            // A cancelled copy is given back so that the other writers'
            // count stays right; a timed-out one is not.
            if (isCancelled(raw)) {
                std::lock_guard<std::mutex> guard(copiesLock);
                copiesToDo++;
            }
            throw;
        }
        std::string copyCode = code;
        const char* tool = "cdrecord";
        ChecksumReport::lastReportName().clear();
        // The files' sums are taken beside the write, from the stored
        // bytes the image is made of.
        std::future<std::vector<ChecksumReport::FileSum>> sums;
        SumsFile sumsFile;
        if (code == "S") {
            std::string tree;
            {
                std::lock_guard<std::recursive_mutex> walk(session->trackLock());
                const FilePath* first = session->firstTrack();
                if (first != nullptr) tree = first->str();
            }
            // SHA256SUMS must exist before the image is made: then the sums
            // are taken first.
            if (!tree.empty() && options.checksumFile)
                sums = sumsFile.make(session->getDir(), tree, WriterTable::ownedIndex());
            else if (!tree.empty())
                sums = sumsBeside(tree);
        }
        bool written = false;
        auto report = [&](bool verified) {
            if (!sums.valid()) return;
            std::string image;
            int w = WriterTable::ownedIndex();
            if (!MediaTypes::writtenByGrowisofs(slot.medium.mediumType.c_str()) &&
                !theConfig->getActiveBoolean("imageOnTheFly") && w >= 0 && w < theConfig->writerCount)
                image = theConfig->writers[w].imageFile.str();
            writeReport(*this, sums.get(), verified, image);
        };
        try {
            if (MediaTypes::writtenByGrowisofs(slot.medium.mediumType.c_str())) {
                tool = "growisofs";
                sourceKind = code == "S" ? 1 : 2;
                copyCode += "D";
                writeDVD(tool);
            } else {
                if (options.blankTOC) {
                    sendMessage("HINT", String::tmp->append("blanking TOC"));
                    try {
                        run_cdrecordBlank("fast");
                    } catch (Exception* raw) {
                        if (slot.medium.erasable) throw;
                        ExceptionPtr e(raw);
                        log->log(
                            2,
                            String::tmp->append("blank of a medium that is not erasable: ")->append(e->getMessage()));
                    }
                }
                if (code == "S") {
                    sendMessage("HINT", String::tmp->append("making image"));
                    run_mkisofs();
                    sendMessage("HINT", String::tmp->append("image ready"));
                }
                sendMessage("HINT", String::tmp->append("cdrecord started"));
                run_cdrecord();
            }
            written = true;
            if (options.verify) verify();
        } catch (Exception* raw) {
            ExceptionPtr failure(raw);
            const std::string text = failure->getMessage();
            // A disc that failed its verification gets its report too: it
            // names the files that differ.
            if (written) report(options.verify != 0);
            try {
                readTOC();
            } catch (Exception* other) {
                ExceptionPtr ignored(other);
            }
            try {
                logSession(copyCode.c_str(), String::tmp->append(text));
            } catch (Exception* other) {
                ExceptionPtr e(other);
                log->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
            }
            log->error(String::tmp->append(text));
            sendStatus(401, String::tmp->append(text), 2);
            throw failure.release();
        }
        report(options.verify != 0);
        logSession(copyCode.c_str(), String::tmp->append("OK"));
        if (theConfig->getActiveBoolean("ejectOnDone")) ejectIgnoringErrors("eject after the job failed: ");
        std::string result = std::string(tool) + " success";
        if (options.copies >= 2) {
            int made;
            {
                std::lock_guard<std::mutex> guard(copiesLock);
                made = ++copiesMade;
            }
            sendStatus(101, String::tmp->append(result)->append(" (copy ")->append(made)->append(")"), 2);
        } else {
            log->log(3, result.c_str());
        }
    }
}

void BurnJob::jobWithWriter() {
    WriterSlot& slot = currentWriterSlot();
    slot.jobStart.store(time(nullptr));
    ExceptionPtr held;
    try {
        burnSessionOnWriter();
    } catch (Exception* raw) {
        held.reset(raw);
    }
    try {
        if (discPresent(this) && theConfig->getActiveBoolean("ejectOnDone"))
            ejectIgnoringErrors("eject after the job failed: ");
        clearImageFile();
    } catch (Exception* raw) {
        // The writer's reservation frees it whatever the clean-up met.
        ExceptionPtr e(raw);
        processLog()->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
    }
    if (held) {
        {
            std::lock_guard<std::mutex> guard(copiesLock);
            if (copiesError.empty()) copiesError = held->getMessage();
        }
        throw held.release();
    }
}

void BurnJob::blankCommand(const char* text) {
    Log* log = processLog();
    const int key = writerKey(0);
    // Whatever step fails, the writer is free for the next job.
    WriterReservation writer(*this, key);
    try {
        enqueueForOptions(key);
        writer.reserve();

        std::string words = std::string(" ") + (text != nullptr ? text : "") + " ";
        const char* mode = "help";
        if (words.find(" all ") != std::string::npos)
            mode = "all";
        else if (words.find(" fast ") != std::string::npos)
            mode = "fast";
        else if (words.find(" session ") != std::string::npos)
            mode = "session";
        cancelAll = false;

        waitForMedium();
        readATIP();
        readTOC();
        sendMessage("HINT", String::tmp->append("cdrecord started"));
        run_cdrecordBlank(mode);
        WriterSlot& slot = currentWriterSlot();
        slot.percentDone.store(100);
        try {
            readTOC();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
        }
        if (theConfig->getActiveBoolean("ejectOnDone")) ejectIgnoringErrors("eject after the job failed: ");
        log->log(3, "cdrecord success");
        replyOk("cdrecord success");
    } catch (Exception* raw) {
        ExceptionPtr failure(raw);
        ejectAfterFailure(this, writer);
        throw failure.release();
    }
}

void BurnJob::verifyOnlyCommand() {
    const int key = writerKey(0);
    // Whatever step fails, the writer is free for the next job.
    WriterReservation writer(*this, key);
    std::string tree;
    {
        std::lock_guard<std::recursive_mutex> walk(session->trackLock());
        const FilePath* first = session->firstTrack();
        if (first == nullptr || jobCodeOf(first) != "S") throw new Exception("no data track in the session");
        tree = first->str();
    }
    try {
        enqueueForOptions(key);
        writer.reserve();
        cancelAll = false;
        ChecksumReport::lastReportName().clear();
        waitForMedium();
        // The sums are taken while the disc is read.
        auto sums = sumsBeside(tree);
        ExceptionPtr failure;
        try {
            verify();
        } catch (Exception* raw) {
            failure.reset(raw);
        }
        if (sums.valid()) writeReport(*this, sums.get(), true, std::string());
        if (theConfig->getActiveBoolean("ejectOnDone")) ejectIgnoringErrors("eject after the job failed: ");
        writer.release();
        if (failure) throw failure.release();
        replyOk("verify success");
    } catch (Exception* raw) {
        ExceptionPtr failure(raw);
        ejectAfterFailure(this, writer);
        throw failure.release();
    }
}
