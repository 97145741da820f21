#pragma once
// The history files in the log directory ("connects", "sessions", "CDinfos"
// and the saved command lines below "lineStr"), and the ring of recent burn
// jobs with the statistics that the status page shows.
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/String.h"

struct MediumRecord;

namespace History {

// Local time "YYYYMMDD HH:MM:SS" (two blank-separated tokens).
std::string timestampText(time_t t);
// A duration as the UTC time of day "HH:MM:SS"; a day or more wraps round.
std::string durationText(time_t seconds);
// The text with blanks replaced by "_". Control characters (a line feed in
// an error text or a decoded client text) become "_" as well, so that one
// history record stays one line.
std::string underscored(const char* text);

// The kilobytes the last write put on the medium, from its free blocks
// before and after.
long long writtenKilobytes(const MediumRecord& medium);

// The complete lines, each with its line feed.
std::string connectsLine(time_t startTime, const char* user, time_t now, unsigned transferredBytes);
// projectTexts (from, to, label, contents) only when withProject is true.
std::string sessionsLine(time_t now, const char* user, time_t sessionSeconds, time_t writerSeconds, long long bytes,
                         const char* what, const char* result, bool withProject, const std::string projectTexts[4]);
std::string cdinfosLine(const MediumRecord& medium, const char* result);

// Appends text to the file; false when it cannot be opened or written.
bool appendToFile(const std::string& path, const std::string& text);

// The locks of the connects file and of the sessions file (the sessions lock
// also guards the CDinfos file and the statistics updates). The sessions lock
// is recursive: the burn jobs take it around logSession, which takes it too.
std::mutex& connectsLock();
std::recursive_mutex& sessionsLock();

// Writes the unknown command line (up to its end, with a line feed) to
// logDir/lineStr/pidPPPP.NNN. Nothing that followed the line in the
// connection's buffer is written, and a login or changePassword line is
// never saved. Returns the path written, or "" when nothing was saved.
// keepAtMost >= 0: at most that many files stay below lineStr (the ones of
// earlier runs included); the oldest go first to make room for this one,
// and with 0 nothing is saved.
std::string saveLine(const std::string& logDir, const char* line, size_t bufferSize, int keepAtMost = -1);

// Hands a one-line error report to the system's mail program: the address
// and the subject as separate arguments, the text on its standard input; no
// shell is involved. program empty: the item mailPath, else "mail". Returns
// the program's exit status (the history ignores it); -2 for an address
// that could be taken as an option.
int sendMail(const std::string& program, const char* address, const char* subject, const std::string& text);

// The ring of the last 100 finished jobs as rows of the status page, and the
// job and megabyte counters.
class Ring {
public:
    static constexpr int kSize = 100;

    // Adds a row (the texts are shown escaped for HTML) and counts the job
    // when result contains "OK". projectTexts may be null. A job with a
    // checksum report gets a last cell naming it (for "discloom report").
    void add(const char* date, const char* time, const char* user, int kilobytes, const char* result,
             const std::string* projectTexts, const std::string& report = std::string());
    // The newest rows first, at most count of them (copies).
    std::vector<std::string> newest(int count);
    // Fills the ring and the counters from a sessions file; the jobs found
    // there become the "before" counts. False when the file cannot be read.
    bool readSessionsFile(const std::string& path);
    // Back to an empty ring with counters 0.
    void clear();

    int used();
    int dropped();
    int entryNumber();

    std::atomic<int> sessionsSinceStart{0};
    std::atomic<int> mbSinceStart{0};
    std::atomic<int> sessionsBefore{0};
    std::atomic<int> mbBefore{0};

private:
    // The status pages read the ring while jobs add to it: a row must not be
    // deleted under a reader, so the ring has a lock of its own.
    std::mutex lock;
    std::unique_ptr<String> entries[kSize];
    int usedCount = 0;
    int droppedCount = 0;
    int addedCount = 0;
};

// The process-wide ring.
Ring& ring();

// addHistoryEntry and readSessionsHistory on the process-wide ring; the
// latter reads logDir + "/sessions".
void addHistoryEntry(String* date, String* time, String* user, int kilobytes, String* result,
                     const std::string* projectTexts);
void readSessionsHistory();

}  // namespace History
