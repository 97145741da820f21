/*
 * Runs one job on the server: sends the command, then handles message lines until an OK or ERR
 * reply ends it. Each message becomes a JobEvent that goes to the hook, the counters, the reporter
 * and finally answer(), which may send a command back while the job is still running. Interrupts
 * and the idle limit are checked between lines. run() and answer() share result_, whose cancelled
 * flag also stops further questions.
 */
#include "session/JobRunner.h"

#include "protocol/Command.h"
#include "protocol/Errors.h"
#include "session/Interrupt.h"

namespace discloom {

namespace {
using Clock = std::chrono::steady_clock;
}

// Returns nothing when there is no question to put, and answer() then sends nothing.
std::optional<MediumQuestion> questionFor(const JobEvent& ev) {
    if (ev.type != JobEvent::Type::MediumRefused) return std::nullopt;
    switch (ev.code) {
    case 900: return MediumQuestion{"The disc is not empty. Write to it anyway?", "setAcceptNonEmptyCD", false};
    case 901: {
        auto pos = ev.text.find(" expected, ");
        // With "DVD-R expected, CD-RW found" pos is 5, wanted is "DVD-R" and found is "CD-RW"; the
        // separator is 11 characters long. Without the separator the two media cannot be named, so
        // no question is made.
        if (pos == std::string::npos) return std::nullopt;
        std::string wanted = ev.text.substr(0, pos);
        std::string found = ev.text.substr(pos + 11);
        auto end = found.find(" found");
        if (end != std::string::npos) found = found.substr(0, end);
        return MediumQuestion{"The disc is a " + found + ", but a " + wanted + " was asked for. Use the " + found + "?",
                              "setAcceptMedium", false};
    }
    case 902: return MediumQuestion{"The disc is blank. Use it anyway?", "setAcceptEmptyCD", false};
    case 904: return MediumQuestion{"The disc carries no key. Use it anyway?", "setAcceptWithoutUserID", false};
    case 905:
        return MediumQuestion{"The disc carries the key of another user. Enter that key to use the disc",
                              "setAcceptKey2", true};
    default: return std::nullopt;
    }
}

JobRunner::JobRunner(ProtocolClient& proto, Reporter& reporter, Terminal& terminal, JobSettings settings)
    : proto_(proto), reporter_(reporter), terminal_(terminal), settings_(std::move(settings)) {}

void JobRunner::sendAnswer(int writer, const std::string& command) {
    // A worker of a multi-writer burn is addressed by its writer number.
    proto_.send(writer > 0 ? "W" + std::to_string(writer) + " " + command : command);
}

// A usable terminal in interactive mode goes before assumeYes, which counts only when nobody can
// be asked. A "no" is only reported and sends nothing to the server.
void JobRunner::answer(const JobEvent& ev) {
    auto q = questionFor(ev);
    if (!q) return;
    // After a cancel the user should not be asked about a disc for a job that is being given up.
    if (result_.cancelled) return;
    if (q->needsKey) {
        std::optional<std::string> key;
        if (settings_.interactive && terminal_.available()) {
            reporter_.clearProgress();
            key = terminal_.readSecret((ev.writer > 0 ? "writer " + std::to_string(ev.writer) + ": " : "") +
                                       q->question + " (empty: insert another disc): ");
        } else if (settings_.assumeYes && !settings_.key.empty()) {
            key = settings_.key;
        }
        // An empty key means "no", whether it was typed or never set. The reporter is told only
        // that a key was given, not the key itself.
        if (key && !key->empty()) {
            sendAnswer(ev.writer, buildCommand(q->acceptCommand, {*key}));
            reporter_.question(q->question, "key given", ev.writer);
        } else {
            reporter_.question(q->question, "no; insert another disc", ev.writer);
        }
        return;
    }
    // Stays unset when there is neither a terminal nor assumeYes, which counts as "no" below.
    std::optional<bool> yes;
    if (settings_.interactive && terminal_.available()) {
        reporter_.clearProgress();
        yes = terminal_.ask((ev.writer > 0 ? "writer " + std::to_string(ev.writer) + ": " : "") + q->question, false);
    } else if (settings_.assumeYes) {
        yes = true;
    }
    if (yes && *yes) {
        sendAnswer(ev.writer, q->acceptCommand);
        reporter_.question(q->question, "yes", ev.writer);
    } else {
        reporter_.question(q->question, "no; insert another disc", ev.writer);
    }
}

JobResult JobRunner::run(const std::string& commandLine) {
    // Clears what an earlier run left behind. The interrupt count is not reset here, so a single
    // interrupt left over from before cancels this job in the first pass.
    result_ = JobResult{};
    writers_.clear();
    proto_.send(commandLine);
    auto lastLine = Clock::now();
    for (;;) {
        int interrupts = interruptCount();
        // Tested before the single interrupt: if two arrive between passes, the loop ends without
        // sending a cancel.
        if (interrupts >= 2) throw Interrupted("stopped without waiting for the server; the job may go on there");
        // The flag makes the cancel go out once. The loop then still waits for the reply, so a job
        // that finishes anyway returns with both ok and cancelled set.
        if (interrupts == 1 && !result_.cancelled) {
            result_.cancelled = true;
            reporter_.message("cancelling (press Ctrl-C again to quit at once)");
            // A running write cannot be stopped; the server acts on the cancel
            // while it waits in the queue or for a medium.
            proto_.send("cancel");
            // The plain cancel does not reach the workers of a multi-writer
            // burn while they wait for a disc; each is told on its own.
            for (int w : writers_) sendAnswer(w, "cancel");
        }
        ServerLine line;
        // The short wait keeps interrupts and the idle limit in view while the server is silent.
        if (!proto_.next(line, Millis(250))) {
            if (Clock::now() - lastLine > settings_.idleTimeout)
                throw ConnectionError(
                    "the server sent nothing for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.idleTimeout).count()) +
                    " seconds; giving up");
            reporter_.tick();
            continue;
        }
        lastLine = Clock::now();
        if (line.isReply()) {
            // An ERR reply does not throw here; the caller has to look at ok.
            result_.ok = line.kind == ServerLine::Kind::Ok;
            result_.text = line.text;
            return result_;
        }
        JobEvent ev = interpretLine(line);
        // Remembers the workers heard from so far, as these are the ones a later cancel addresses
        // one by one.
        if (ev.writer > 0) writers_.insert(ev.writer);
        // Runs before the next line is read, so a hook can fetch raw data that follows this line,
        // as ImageDownload::onEvent does for a sector.
        if (hook_) hook_(ev);
        if (ev.type == JobEvent::Type::CopyFailed) ++result_.failedCopies;
        if (ev.type == JobEvent::Type::CopyDone) ++result_.copiesDone;
        reporter_.job(ev);
        answer(ev);
    }
}

}  // namespace discloom
