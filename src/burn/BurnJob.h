#pragma once
// One burn job of a client: a burnSession, blank, burnCopy, readImage or
// createImage command from the wait for a writer to the history line. It
// owns what it needs (the options taken when it starts, the session it
// burns, the copy counters) and reports through a JobReporter. The writer
// a thread of the job reserves is a WriterReservation of that thread.
// Several writers at once run one Worker thread each on the same job.
#include <atomic>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "burn/BurnOptions.h"
#include "burn/JobReporter.h"
#include "foundation/String.h"

class Cdrecord;
class Queue;
class Session;
struct WriterSlot;

class BurnJob {
public:
    BurnJob(JobReporter& reporter, const BurnOptions& options, Session* session);
    virtual ~BurnJob() = default;
    BurnJob(const BurnJob&) = delete;
    BurnJob& operator=(const BurnJob&) = delete;

    // The commands (src/burn/BurnJob.cpp, WriterQueuesServer.cpp,
    // DiscCopy.cpp, Verification.cpp, IsoImage.cpp).
    void burnSession() { burnCopies(); }
    void blankCommand(const char* text);
    void burnCopyCommand();
    void readImageCommand();
    void createISOImage();
    // verifySession: compares a disc already written with the open session's
    // data tree, file by file, and makes its checksum report; nothing is written.
    void verifyOnlyCommand();

    // Replies and lines to the client, as the reporter sends them.
    void replyOk(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void sendMessage(const char* kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void sendMessage(const char* kind, String* tmpText);
    void sendStatus(int code, String* tmpText, int level);
    bool wasCancelled(int seconds) { return reporter.wasCancelled(seconds); }
    // True in a worker thread once the client cancelled the whole job or went
    // away: every wait of the job ends (the command thread hears the client
    // itself).
    bool connectionCancelled() const { return std::this_thread::get_id() != commandThread && cancelAll.load(); }

    // The history line of a finished burn job (src/burn/LogSession.cpp):
    // what is the job code, result "OK" or the error text (a temporary result
    // is released). Takes the sessions lock itself.
    void logSession(const char* what, String* result);

    // Writer queues and reservation (src/burn/WriterQueuesServer.cpp, Worker.h).
    class Worker;
    // Waits until key has at most wanted jobs ahead of it in queue, telling
    // the client its rank; true when the client cancelled.
    bool waitForService(Queue& queue, int wanted, int key);
    // Joins the queue of the writer the client named, or else the queues of
    // every writer that can write its medium at its speed.
    void enqueueForOptions(int key);
    // Waits for a writer in the writer queues and reserves it for this thread.
    void reserveDevice(int key);
    // The writer the calling thread owns; throws "Internal error: Has no writer".
    WriterSlot& currentWriterSlot();
    // One job with one writer: queue, reserve, jobWithWriter, leave the queues.
    void runWithWriter(int key);
    // The start of the burnSession job: the copies over one or more writers.
    void burnCopies();
    // One status line per configured writer (code 199).
    void sendWriterStatus();

    // Medium inspection of the calling thread's writer (src/burn/MediumInspection.cpp,
    // DvdMediaInfo.cpp). 0 when a disc is in the drive, 1 otherwise;
    // openTray opens an empty closed tray.
    int noDisc(bool openTray);
    void loadMedium();
    void ejectMedium();
    // The eject after a job is a courtesy to the user: when it fails the
    // disc simply stays in the drive, and the log says why after
    // failureText. True when the tray opened.
    bool ejectIgnoringErrors(const char* failureText);
    void rootGateScsi();
    void readATIP();
    void readTOC();
    void readMsinfo();
    void readISOHeader();
    void run_DVDplusRW_mediainfo();
    // True when the disc may be used for the job; otherwise it has been
    // ejected and the client told why.
    bool isMediumOK();

    // ISO image creation (src/burn/IsoImage.cpp, MkisofsArgs.cpp).
    void run_mkisofs();
    // The preparer text of an image, with the disc's key in front.
    std::string decoratePreparer(const char* text);

    // CD writing and blanking with cdrecord (src/burn/CdWriting.cpp); a DVD
    // is blanked by formatting it.
    void run_cdrecord();
    void run_cdrecord2();
    void run_cdrecordBlank(const char* mode);
    // What a cdrecord line says of the writing (the capacity, the track's
    // progress, the start of fixation) goes to the client and the slot; false
    // for any other line.
    bool reportCdrecordProgress(const Cdrecord& cd, const char* line, WriterSlot& slot);

    // The burn job sequence (src/burn/BurnJob.cpp): the wait for a usable
    // medium with its waiting text, the copies of the session on the reserved
    // writer, the emptying of the writer's image file.
    void waitForMedium();
    void sendInsertMessage();
    void burnSessionOnWriter();
    void clearImageFile();
    // The job of one reserved writer for burnSession (the writer queue tests
    // put a job of their own in its place).
    virtual void jobWithWriter();

    // DVD writing with growisofs and dvd+rw-format (src/burn/DvdWriting.cpp).
    void writeDVD(const char* tool);
    void growisofs();
    void run_DVDplusRW_format(bool force);

    // Verification of a written disc and reading a disc into the session
    // (src/burn/Verification.cpp).
    void verify();
    // Reads the first sectors into a scratch file: wakes the drive up.
    void run_readcd();
    // count 0: the disc's size in 2048-byte sectors from its volume
    // descriptor; count above 0: the sectors appended to the current track.
    int run_readcd(int start, int count);

    // Disc copy from a reading drive onto the writer (src/burn/DiscCopy.cpp).
    void run_cdrdaoCopy();
    void run_cdrecordCopy();
    void ejectReader();

    // Path of the log of this connection's next tool run (src/burn/ToolLogName.cpp).
    String nextToolLogName();
    // The keys this job waits under (see WriterQueues).
    int writerKey(int index = 0) const;
    int readerKey() const;

    JobReporter& reporter;
    // Taken when the job starts; the client's answers while it waits
    // (setAcceptKey, setAcceptEmptyCD, ...) change them.
    BurnOptions options;
    Session* session;

    // Who the job is for, from its connection.
    int connectionNumber = 0;
    std::string user = "unknown";
    std::string clientUser = "unknown";
    std::string peerName = "unknown";
    time_t connectTime = 0;
    // When the session was opened; the history's session time runs from
    // here to burnStartTime.
    time_t sessionStartTime = 0;
    // The thread that reads the client's commands; only it waits for lines.
    std::thread::id commandThread;
    int maxWorkers = 10;
    // The connection's counter of tool logs (none: the job's own).
    std::atomic<int>* toolLogCounter = &ownToolLogCounter;

    // What the DVD write takes: 1 the session's data tree, 2 its first track as an image.
    int sourceKind = 0;
    // For a disc copy: the writer-table index of the reading drive.
    int readerIndex = -1;
    // The verification reloads the medium first, unless growisofs just did.
    bool reloadBeforeVerify = true;

    // The copies of a burnSession job; copiesToDo, copiesMade and
    // copiesError change only under copiesLock (shared by the workers).
    time_t burnStartTime = 0;
    int copiesToDo = 0;
    int copiesMade = 0;
    // The first failure of the copies, so a burn over several writers does
    // not answer success for a failed copy.
    std::string copiesError;
    std::mutex copiesLock;
    // Read by the workers and the command thread at once.
    std::atomic<int> workerCount{0};
    std::atomic<bool> workerDone[20] = {};
    std::atomic<bool> cancelAll{false};

private:
    // The check of the medium's contents when there is no write protection.
    bool isMediumOKForContents();
    // The cdrecord blank of a CD.
    void blankCD(const char* mode);

    std::atomic<int> ownToolLogCounter{0};
};
