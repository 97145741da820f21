/*
 * Builds the API's JSON objects from the registry's records, turning marker values such as a zero
 * time or a negative progress into null, so that a client can tell "not known" from a real value.
 */
#include "web/ApiJobJson.h"

using nlohmann::json;

namespace {

json timeOrNull(time_t t) { return t == 0 ? json(nullptr) : json(static_cast<long long>(t)); }

json textOrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

}  // namespace

json jobJson(const JobRecord& job) {
    // Progress 0 stays a number, while writer 0 becomes null. A finished job with an empty result
    // shows "", not null.
    return json{
        {"id", job.id},
        {"kind", job.kind},
        {"state", job.state},
        {"progress", job.progress < 0 ? json(nullptr) : json(job.progress)},
        {"writer", job.writer <= 0 ? json(nullptr) : json(job.writer)},
        {"user", job.user},
        {"priority", job.priority},
        {"created", static_cast<long long>(job.created)},
        {"started", timeOrNull(job.started)},
        {"ended", timeOrNull(job.ended)},
        // A job's result is its final text, which exists only once it ended.
        {"result", job.finished() ? json(job.result) : json(nullptr)},
        {"session", textOrNull(job.session)},
        {"report", textOrNull(job.report)},
    };
}

json jobEventJson(const JobEvent& event) {
    // Kind and text stay strings for every event type, even when empty.
    return json{
        {"seq", event.seq},
        {"time", static_cast<long long>(event.time)},
        {"type", event.type},
        {"state", event.state},
        {"progress", event.progress < 0 ? json(nullptr) : json(event.progress)},
        {"kind", event.kind},
        {"text", event.text},
    };
}
