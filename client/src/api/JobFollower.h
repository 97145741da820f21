#pragma once
// Follows a job of the server through its events stream
// (GET /api/v1/jobs/ID/events) and shows it with the same progress display
// as a burn over the command protocol: the job's reported lines go through
// the same interpretation, its states and progress steps move the bars.
#include "net/Connection.h"
#include "net/Http.h"
#include "ui/Reporter.h"

#include <string>

namespace discloom {

class JobFollower {
public:
    explicit JobFollower(Reporter& reporter) : reporter_(reporter) {}

    // Takes one event of the stream; true once it was the job's end.
    bool onEvent(const SseEvent& event);

    bool ended() const { return ended_; }
    // The job's state after the last event ("done", "failed", ...).
    const std::string& state() const { return state_; }
    // The final text of an ended job (its reply's text, without OK or ERR).
    const std::string& result() const { return result_; }
    unsigned long long lastSeq() const { return lastSeq_; }

private:
    Reporter& reporter_;
    bool ended_ = false;
    std::string state_;
    std::string result_;
    unsigned long long lastSeq_ = 0;
};

// Reads the stream on conn until the job's end event. idle is the longest
// silence accepted; a first Ctrl-C stops following (Interrupted), the job
// goes on. Throws ConnectionError when the stream ends before the job.
void followStream(Connection& conn, JobFollower& follower, Reporter& reporter, Millis idle, const std::string& jobId);

}  // namespace discloom
