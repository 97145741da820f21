/*
 * Shows a job's progress from the server's events and keeps its last state and final text.
 * followStream reads lines in short waits, lets an SseParser put them together and hands each
 * finished event to JobFollower::onEvent, until that reports the end. The caller then reads the
 * outcome from the same follower.
 */
#include "api/JobFollower.h"

#include "protocol/Errors.h"
#include "protocol/JobEvent.h"
#include "protocol/ServerLine.h"
#include "session/Interrupt.h"

#include <nlohmann/json.hpp>

namespace discloom {

namespace {

// A missing field and one that is not a string both give empty text, so callers test for one case
// only.
std::string textField(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool JobFollower::onEvent(const SseEvent& event) {
    if (ended_) return true;
    auto data = nlohmann::json::parse(event.data, nullptr, false);
    if (!data.is_object()) throw ProtocolError("the server sent an event that is no JSON object");
    // After an event numbered 7, another 7 or a 5 is dropped before it can touch the state, and 8
    // is taken. Events without a number are not compared.
    if (auto seq = data.find("seq"); seq != data.end() && seq->is_number_unsigned()) {
        unsigned long long n = seq->get<unsigned long long>();
        // A repeated event (nothing newer than what was shown) changes nothing.
        if (n != 0 && n <= lastSeq_) return false;
        lastSeq_ = n;
    }
    std::string state = textField(data, "state");
    // An event that names no state leaves the last one standing.
    if (!state.empty()) state_ = state;

    if (event.event == "end") {
        ended_ = true;
        result_ = textField(data, "text");
        // The server keeps the job's final reply as the command protocol sent
        // it; shown as a burn shows it, without the reply's word.
        for (const char* word : {"OK ", "ERR "})
            if (result_.rfind(word, 0) == 0) result_.erase(0, std::char_traits<char>::length(word));
        return true;
    }
    if (event.event == "state") {
        if (!state.empty()) {
            JobEvent ev;
            ev.type = JobEvent::Type::Step;
            ev.text = state;
            reporter_.job(ev);
        }
    } else if (event.event == "progress") {
        auto p = data.find("progress");
        // A negative or non-numeric progress shows nothing.
        if (p != data.end() && p->is_number() && p->get<double>() >= 0) {
            JobEvent ev;
            ev.type = JobEvent::Type::Percent;
            ev.percent = p->get<double>();
            reporter_.job(ev);
        }
    } else if (event.event == "message") {
        // The line the command protocol showed: kind word and text.
        std::string kind = textField(data, "kind"), text = textField(data, "text");
        // With neither kind nor text there is nothing to show. A text without a kind is read as
        // information: "cooling" becomes the line "INFO cooling".
        if (kind.empty() && text.empty()) return false;
        try {
            reporter_.job(interpretLine(parseServerLine(kind.empty() ? "INFO " + text : kind + " " + text)));
        } catch (const ProtocolError&) {
            // A line this client reads no meaning from is still worth showing.
            reporter_.message(text);
        }
    }
    return false;
}

void followStream(Connection& conn, JobFollower& follower, Reporter& reporter, Millis idle, const std::string& jobId) {
    SseParser parser;
    auto lastData = std::chrono::steady_clock::now();
    for (;;) {
        if (interruptCount() > 0)
            throw Interrupted("stopped following " + jobId + "; the job goes on on the server (discloom cancel " +
                              jobId + " cancels it)");
        std::string line;
        bool got;
        try {
            // The wait is only 250 ms, so that even a silent stream gets its interrupt check and
            // its tick about four times a second.
            got = conn.readLine(line, Millis(250));
        } catch (const ConnectionError&) {
            throw ConnectionError("the events stream of " + jobId + " ended before the job did");
        }
        if (!got) {
            if (std::chrono::steady_clock::now() - lastData > idle)
                throw ConnectionError("the server sent nothing about " + jobId + " for " +
                                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
                                      " seconds; giving up");
            reporter.tick();
            continue;
        }
        // Any line restarts the idle time, even one that completes no event.
        lastData = std::chrono::steady_clock::now();
        SseEvent ev;
        if (parser.line(line, ev) && follower.onEvent(ev)) return;
    }
}

}  // namespace discloom
