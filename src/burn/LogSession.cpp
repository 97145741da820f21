// The history of one finished burn job: the sessions line, the error mail,
// the row of the status page and the CDinfos line.
#include <strings.h>

#include <memory>
#include <mutex>
#include <string>

#include "burn/BurnJob.h"
#include "burn/ChecksumReport.h"
#include "burn/History.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"
#include "foundation/Exception.h"

namespace {

// A temporary result (a concatenation chain) belongs to this call.
struct ResultGuard {
    String* text;
    ~ResultGuard() {
        if (text != nullptr && text->isTemporary()) String::free(text);
    }
};

}  // namespace

void BurnJob::logSession(const char* what, String* result) {
    ResultGuard guard{result};
    std::lock_guard<std::recursive_mutex> lock(History::sessionsLock());
    const char* resultText = result != nullptr ? result->c_str() : "";
    if (what == nullptr) what = "";

    std::string dir = theConfig->getActiveValue("logDir")->str();
    bool withProject = theConfig->getActiveBoolean("askForProjectInfo");
    // The calling thread's own writer: with several workers of a connection,
    // or the reader and the writer of a disc copy, each line describes the
    // disc this thread wrote. Looked up before anything is written, so that
    // a missing writer leaves no half line behind.
    WriterSlot& slot = currentWriterSlot();
    const MediumRecord& medium = slot.medium;

    time_t now = time(nullptr);
    time_t sessionSeconds = 0;
    if (sessionStartTime != 0 && burnStartTime >= sessionStartTime) sessionSeconds = burnStartTime - sessionStartTime;
    time_t jobStart = slot.jobStart.load();
    time_t writerSeconds = jobStart != 0 && now >= jobStart ? now - jobStart : 0;
    long long kilobytes = History::writtenKilobytes(medium);
    const std::string project[4] = {options.projectFrom.str(), options.projectTo.str(), options.projectLabel.str(),
                                    options.projectContents.str()};

    std::string line = History::sessionsLine(now, user.c_str(), sessionSeconds, writerSeconds, kilobytes * 1024, what,
                                             resultText, withProject, project);
    if (!History::appendToFile(dir + "/sessions", line)) return;

    if (strcasecmp(resultText, "OK") != 0 && theConfig->eMailOnError.c_str() != nullptr &&
        theConfig->eMailOnError.c_str()[0] != '\0') {
        std::string text = History::timestampText(connectTime) + " " + user + " " + what + " " + resultText;
        History::sendMail("", theConfig->eMailOnError.c_str(), "CD-Writer-Error", text);
    }

    std::string stamp = History::timestampText(now);
    std::string who = clientUser + "@" + peerName;
    // The report this thread wrote for the copy just logged, if any.
    std::string report;
    report.swap(ChecksumReport::lastReportName());
    History::ring().add(stamp.substr(0, 8).c_str(), stamp.substr(8).c_str(), who.c_str(), static_cast<int>(kilobytes),
                        resultText, project, report);

    History::appendToFile(dir + "/CDinfos", History::cdinfosLine(medium, resultText));
}
