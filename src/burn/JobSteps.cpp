/*
 * Translates between the burn code and the job registry. Writer states, final replies and hint
 * lines become the registry's state names and report names, and the configured retention becomes a
 * call of prune. Nothing is kept between calls.
 */
#include "burn/JobSteps.h"

#include <cstring>
#include <ctime>

#include "burn/JobRegistry.h"
#include "burn/WriterSlot.h"
#include "config/Config.h"

const char* JobSteps::stateOfWriter(int writerState) {
    switch (writerState) {
    case WriterSlot::kReserved: return "waiting for medium";
    case WriterSlot::kCreatingImage:
    case WriterSlot::kReading: return "making image";
    case WriterSlot::kBlanking:
    case WriterSlot::kWriting: return "writing";
    case WriterSlot::kFixating: return "fixating";
    case WriterSlot::kVerifying: return "verifying";
    default: return nullptr;
    }
}

// Relies on the order of the WriterSlot states: whatever is numbered from kBlanking to kReading
// counts.
bool JobSteps::writerStateHasProgress(int writerState) {
    return writerState >= WriterSlot::kBlanking && writerState <= WriterSlot::kReading;
}

const char* JobSteps::finalState(bool ok, bool cancelled) {
    if (ok) return "done";
    return cancelled ? "cancelled" : "failed";
}

std::string JobSteps::reportOfHint(const char* kind, const std::string& text) {
    if (kind == nullptr || strcmp(kind, "HINT") != 0 || text.rfind("report ", 0) != 0) return "";
    // 7 is the length of "report ": "report a1" gives "a1", while "report a b" gives "".
    std::string name = text.substr(7);
    // Report names are one word (a time stamp, the process and a counter).
    if (name.empty() || name.find_first_of(" /\n") != std::string::npos) return "";
    return name;
}

void JobSteps::pruneAsConfigured() {
    long minutes = 1440, count = 200;
    if (theConfig != nullptr) {
        minutes = theConfig->getActiveInt("jobRetentionMinutes");
        count = theConfig->getActiveInt("jobRetentionCount");
    }
    // prune takes negative seconds as no age limit, so a negative setting is made 0 here, the
    // shortest retention.
    if (minutes < 0) minutes = 0;
    if (count < 0) count = 0;
    JobRegistry::instance().prune(time(nullptr), minutes * 60, static_cast<size_t>(count));
}
