#pragma once
// Follows a long command (burnSession, blank, burnCopy, readImage,
// createImage): shows its progress, answers the server's questions about
// the inserted medium, and turns Ctrl-C into a cancel.
#include "session/ProtocolClient.h"
#include "ui/Prompt.h"
#include "ui/Reporter.h"

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace discloom {

struct JobSettings {
    Millis idleTimeout{std::chrono::hours(2)};  // longest silence accepted from the server
    bool interactive = false;                   // questions may be asked on the terminal
    bool assumeYes = false;                     // accept every medium the server asks about
    std::string key;                            // key offered for a disc that carries another key
};

struct JobResult {
    bool ok = false;
    std::string text;
    bool cancelled = false;  // a cancel was sent
    int failedCopies = 0;    // status 401 lines seen
    int copiesDone = 0;      // status 101 lines seen
};

// What to answer for a refused medium: the command to send, or nothing.
struct MediumQuestion {
    std::string question;       // shown to the user
    std::string acceptCommand;  // the answer that accepts the medium
    bool needsKey = false;      // the answer takes a key
};
// The question for a status line of a refused medium; nullopt when the line
// is no question (the first of the two lines of a wrong medium type).
std::optional<MediumQuestion> questionFor(const JobEvent& ev);

class JobRunner {
public:
    using EventHook = std::function<void(const JobEvent&)>;

    JobRunner(ProtocolClient& proto, Reporter& reporter, Terminal& terminal, JobSettings settings);

    // Called for every message line before the reporter sees it (the image
    // download reads the sector that follows a sector line here).
    void setHook(EventHook hook) { hook_ = std::move(hook); }

    JobResult run(const std::string& commandLine);

private:
    void answer(const JobEvent& ev);
    void sendAnswer(int writer, const std::string& command);

    ProtocolClient& proto_;
    Reporter& reporter_;
    Terminal& terminal_;
    JobSettings settings_;
    EventHook hook_;
    JobResult result_;
    std::set<int> writers_;  // workers of a multi-writer burn seen so far
};

}  // namespace discloom
