// The jobs of the registry: the list, one job, its cancel, its events as a
// stream (Server-Sent Events) and its checksum report. A caller sees only
// their own jobs, an admin every job; an anonymous caller only the
// anonymous jobs started from its own address. Any other job answers 404,
// as an unknown one does, so nobody learns that it exists.
#include "web/ApiJobs.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "burn/ChecksumReport.h"
#include "burn/JobRegistry.h"
#include "burn/JobSteps.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "sys/Socket.h"
#include "web/ApiRouter.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/SessionNames.h"

using nlohmann::json;

namespace {

// A stream's peer may take nothing for this long before the stream ends.
constexpr int kWriteLimitMs = 60000;

// The one list of state names. listJobs checks its filter against it and the schemas take their
// enums from it, so a new state is entered only here. The set is sorted, so the enums run
// alphabetically and not in the order a job passes through the states.
const std::set<std::string>& states() {
    static const std::set<std::string> all = {"queued",   "waiting for medium", "making image", "writing",
                                              "fixating", "verifying",          "done",         "failed",
                                              "cancelled"};
    return all;
}

// Used alike for unknown and for hidden jobs, and the text names only the id the caller sent, so
// the two answers can't be told apart.
ApiAnswer notFound(const std::string& id) { return ApiAnswer::error(404, "no such job: " + id, "not_found"); }

// The job of the request's {id} when the caller may see it.
std::optional<JobRecord> visibleJob(const ApiRequest& request) {
    // The record returned is a copy. It doesn't follow later changes of the job, which is why
    // cancelJob looks the job up again.
    auto id = request.params.find("id");
    if (id == request.params.end()) return std::nullopt;
    std::optional<JobRecord> job = JobRegistry::instance().find(id->second);
    if (!job || !ApiJobs::visible(request.caller, request.peer, *job)) return std::nullopt;
    return job;
}

// The job as the caller is shown it. An anonymous caller sees the anonymous
// jobs of its address, which may be other people's: the name of an
// anonymous API session is its holder's only key, so it is shown only to a
// caller that named it (known: the session asked for).
json shownTo(const ApiRequest& request, const JobRecord& job, const std::string& known = "") {
    json j = ApiJobs::jobJson(job);
    // With the default for known, oneJob and cancelJob hide an anonymous session's name from every
    // anonymous caller, even its holder. In a list it appears only for jobs of the session named
    // in the query.
    if (request.caller.anonymous && isAnonymousSessionName(job.session) && job.session != known) j["session"] = nullptr;
    return j;
}

ApiAnswer listJobs(ApiRequest& request) {
    // A misspelt filter such as "sate=done" is refused, as ignoring it would answer with the
    // unfiltered list.
    for (const auto& [name, value] : request.query)
        if (name != "state" && name != "user" && name != "session")
            return ApiAnswer::error(400, "unknown query parameter " + name, "bad_query");
    auto stateIt = request.query.find("state");
    // "state=" with nothing behind it is treated like a missing parameter.
    std::string state = stateIt != request.query.end() ? stateIt->second : "";
    if (!state.empty() && states().count(state) == 0)
        return ApiAnswer::error(400, "no such state: " + state, "bad_query");
    auto userIt = request.query.find("user");
    std::string user = userIt != request.query.end() ? userIt->second : "";
    auto sessionIt = request.query.find("session");
    // Kept apart from the value because an empty one has a meaning here: "session=" selects the
    // jobs that have no session, while a missing parameter doesn't filter at all.
    bool bySession = sessionIt != request.query.end();
    std::string session = bySession ? sessionIt->second : "";
    // Pruning comes before the registry is read, so the answer reflects its outcome.
    JobSteps::pruneAsConfigured();
    json list = json::array();
    // The user filter only narrows the list. Visibility is still tested for each job, so asking
    // for somebody else's jobs gives an empty list and no error.
    for (const JobRecord& job : JobRegistry::instance().list(state, user))
        if (ApiJobs::visible(request.caller, request.peer, job) && (!bySession || job.session == session))
            list.push_back(shownTo(request, job, session));
    return ApiAnswer::json(200, json{{"jobs", list}});
}

ApiAnswer oneJob(ApiRequest& request) {
    JobSteps::pruneAsConfigured();
    std::optional<JobRecord> job = visibleJob(request);
    if (!job) return notFound(request.params["id"]);
    return ApiAnswer::json(200, shownTo(request, *job));
}

ApiAnswer cancelJob(ApiRequest& request) {
    std::optional<JobRecord> job = visibleJob(request);
    if (!job) return notFound(request.params["id"]);
    // The job may end between the lookup above and this call. The result of cancel decides, so
    // that case is answered with 409 as well.
    if (!JobRegistry::instance().cancel(job->id))
        return ApiAnswer::error(409, "job " + job->id + " has ended already", "finished");
    processLog()->log(2, String::tmp->append("API: cancel of ")
                             ->append(job->id.c_str())
                             ->append(" by ")
                             ->append(request.caller.anonymous ? request.peer.c_str() : request.caller.user.c_str()));
    // The first copy dates from before the cancel. It serves only as a fallback if the registry no
    // longer has the job.
    std::optional<JobRecord> now = JobRegistry::instance().find(job->id);
    return ApiAnswer::json(202, shownTo(request, now ? *now : *job));
}

ApiAnswer report(ApiRequest& request) {
    std::optional<JobRecord> job = visibleJob(request);
    if (!job) return notFound(request.params["id"]);
    std::vector<std::string> lines;
    // A job without a report name and one whose report can't be loaded get the same answer.
    if (job->report.empty() || !ChecksumReport::load(job->report, lines))
        return ApiAnswer::error(404, "job " + job->id + " has no checksum report", "not_found");
    ApiAnswer a;
    a.contentType = "text/plain; charset=utf-8";
    for (const std::string& line : lines) a.body += line + "\n";
    return a;
}

// Whether the peer has closed its side (or the connection broke).
bool peerGone(int fd) {
    // The zero timeout makes this a glance that never blocks. Input from the peer is not asked for
    // and so doesn't count, but closing just its sending side does. An interrupted poll is taken
    // as "still there", since the next round asks again.
    struct pollfd p = {fd, POLLRDHUP, 0};
    int r = poll(&p, 1, 0);
    return r < 0 ? errno != EINTR : r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// All of text to the peer within the write limit; false when it cannot take it.
bool sendAll(Socket* socket, const std::string& text) {
    // The limit applies to each wait and not to the whole text, so a slow peer that takes a few
    // bytes within every minute keeps its stream.
    size_t done = 0;
    while (done < text.size()) {
        struct pollfd p = {socket->getFd(), POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, kWriteLimitMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // could end the process. MSG_DONTWAIT keeps send from blocking beyond the limit when the
        // buffer has less room than the text needs.
        ssize_t n = ::send(socket->getFd(), text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Nothing was sent, so the loop goes back to poll and waits for room again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes its own response to the socket and returns an answer marked as streamed. Errors must be
// returned before the head goes out, because the status can't be changed after that.
ApiAnswer events(ApiRequest& request) {
    std::optional<JobRecord> job = visibleJob(request);
    if (!job) return notFound(request.params["id"]);
    // A client that comes back says where it was.
    uint64_t after = 0;
    std::string last = request.header("last-event-id");
    if (!last.empty()) {
        char* end = nullptr;
        // strtoull reports overflow only through errno and never clears it, so an old value would
        // look like a failure.
        errno = 0;
        unsigned long long n = strtoull(last.c_str(), &end, 10);
        // Refuses an overflow, a text without digits and trailing characters as in "12x". The
        // minus needs its own test because strtoull accepts it and wraps "-1" to
        // 18446744073709551615, a number beyond any event.
        if (errno != 0 || end == last.c_str() || *end != '\0' || last[0] == '-')
            return ApiAnswer::error(400, "Last-Event-ID is no event number", "bad_header");
        after = n;
    }
    ApiAnswer streamed;
    streamed.streamed = true;
    // Without a socket there is nothing to write to, but the checks above have already been made.
    if (request.socket == nullptr) return streamed;
    HTTPResponse head;  // for the access log
    head.setStatus(200);
    // There is no Content-Length, so the end of the connection marks the end of the body.
    // X-Accel-Buffering asks a proxy such as nginx to pass events on at once instead of collecting
    // them.
    std::string text =
        "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nX-Accel-Buffering: "
        "no\r\n\r\n";
    bool ok = sendAll(request.socket, text);
    // Logged as soon as the head is sent, since the stream may run as long as the job. A failed
    // send is logged too.
    if (request.head != nullptr) logAccess(request.head, request.socket, &head);
    if (!ok || request.method == "HEAD") return streamed;
    auto lastWrite = std::chrono::steady_clock::now();
    std::vector<JobEvent> got;
    for (;;) {
        bool ended = false;
        // Never with the registry's lock while writing: the events are copies.
        if (!JobRegistry::instance().eventsAfter(job->id, after, 1000, got, ended)) break;  // forgotten meanwhile
        std::string out;
        bool endSent = false;
        for (const JobEvent& ev : got) {
            out += ApiJobs::sseFrame(ev);
            // The next call asks only for events after this one. The same number goes out as the
            // event's id, so a returning client resumes at the same place.
            after = ev.seq;
            endSent = endSent || ev.type == "end";
        }
        auto now = std::chrono::steady_clock::now();
        // A line that starts with a colon is a comment to an event-stream client and is ignored.
        // It is sent only when there was no event and the last write is long enough ago, and a
        // failing send ends the stream.
        if (out.empty() && now - lastWrite >= std::chrono::seconds(ApiJobs::kKeepAliveSeconds))
            out = ": keep-alive\n\n";
        if (!out.empty()) {
            if (!sendAll(request.socket, out)) break;
            lastWrite = now;
        }
        // The second condition serves a client that returns after it has already had the end
        // event: no event follows, so endSent would stay false and the loop would not finish. If
        // the job has ended but events were still fetched, another round picks up the rest.
        if (endSent || (ended && got.empty())) break;
        // Without this look, a closed connection to a quiet job would be noticed only at the next
        // write.
        if (peerGone(request.socket->getFd())) break;
    }
    return streamed;
}

// Describes what jobJson builds. Every field is required and no other is allowed, so unknown
// values are given as null instead of being left out, and a field added to jobJson must be entered
// here twice: under "required" and under "properties".
json jobSchema() {
    json nullableInt = {{"type", {"integer", "null"}}};
    json nullableText = {{"type", {"string", "null"}}};
    json time = {{"type", "integer"}, {"description", "seconds since 1970 (UTC)"}};
    json nullableTime = {{"type", {"integer", "null"}}, {"description", "seconds since 1970 (UTC)"}};
    std::vector<std::string> names(states().begin(), states().end());
    return {{"type", "object"},
            {"required",
             {"id", "kind", "state", "progress", "writer", "user", "priority", "created", "started", "ended", "result",
              "session", "report"}},
            {"additionalProperties", false},
            {"properties",
             {{"id", {{"type", "string"}, {"pattern", "^J[0-9]+$"}}},
              {"kind", {{"type", "string"}, {"enum", {"burn", "blank", "copy", "createImage", "readImage"}}}},
              {"state", {{"type", "string"}, {"enum", names}}},
              {"progress", {{"type", {"integer", "null"}}, {"minimum", 0}, {"maximum", 100}}},
              {"writer", {{"type", {"integer", "null"}}, {"minimum", 1}}},
              {"user", {{"type", "string"}}},
              {"priority", {{"type", "integer"}, {"minimum", 0}, {"maximum", 9}}},
              {"created", time},
              {"started", nullableTime},
              {"ended", nullableTime},
              {"result", nullableText},
              {"session", nullableText},
              {"report", nullableText}}}};
}

// The event's type is missing on purpose from the fields, as it travels in the "event:" line of
// the stream and not in the data. Kind and text may be null because eventJson fills them only for
// certain types.
json eventSchema() {
    std::vector<std::string> names(states().begin(), states().end());
    return {{"type", "object"},
            {"description", "the data of one event of the stream (event: state, progress, message or end)"},
            {"required", {"seq", "time", "state", "progress", "kind", "text"}},
            {"additionalProperties", false},
            {"properties",
             {{"seq", {{"type", "integer"}, {"minimum", 1}}},
              {"time", {{"type", "integer"}}},
              {"state", {{"type", "string"}, {"enum", names}}},
              {"progress", {{"type", {"integer", "null"}}, {"minimum", 0}, {"maximum", 100}}},
              {"kind", {{"type", {"string", "null"}}}},
              {"text", {{"type", {"string", "null"}}}}}}};
}

// The name is appended to the reference, so "Job" becomes "#/components/schemas/Job". It has to
// match a key under which a schema is registered.
json jsonContent(const char* schema) {
    return {{"application/json", {{"schema", {{"$ref", std::string("#/components/schemas/") + schema}}}}}};
}

// The name must equal the placeholder in the route's path and the key visibleJob looks up. OpenAPI
// demands that a path parameter is marked as required.
json idParameter() { return {{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}}; }

}  // namespace

// The order of the tests matters: an admin sees everything, then anonymous callers are matched by
// address and named ones by user. An empty peer or user name matches nothing, as otherwise two
// unknown callers would count as the same one. A logged-in user doesn't see anonymous jobs, not
// even those from the same address.
bool ApiJobs::visible(const ApiCaller& caller, const std::string& peer, const JobRecord& job) {
    if (caller.admin) return true;
    if (caller.anonymous) return job.anonymous && !peer.empty() && job.peer == peer;
    return !job.anonymous && !caller.user.empty() && job.user == caller.user;
}

// Gives the full record, session name included. Handlers go through shownTo, which hides that name
// where needed. A running job with progress 0 shows 0 and a null result, and a finished one with
// no final text shows "".
json ApiJobs::jobJson(const JobRecord& job) {
    auto orNull = [](const std::string& text) { return text.empty() ? json(nullptr) : json(text); };
    auto timeOrNull = [](time_t t) { return t == 0 ? json(nullptr) : json(static_cast<long long>(t)); };
    return {{"id", job.id},
            {"kind", job.kind},
            {"state", job.state},
            {"progress", job.progress < 0 ? json(nullptr) : json(job.progress)},
            {"writer", job.writer <= 0 ? json(nullptr) : json(job.writer)},
            {"user", job.user},
            {"priority", job.priority},
            {"created", static_cast<long long>(job.created)},
            {"started", timeOrNull(job.started)},
            {"ended", timeOrNull(job.ended)},
            {"result", job.finished() ? json(job.result) : json(nullptr)},
            {"session", orNull(job.session)},
            {"report", orNull(job.report)}};
}

// A progress event at 40 gives progress 40 with kind and text null. An end event has a text but no
// kind, and only a message has both.
json ApiJobs::eventJson(const JobEvent& ev) {
    bool message = ev.type == "message";
    return {{"seq", ev.seq},
            {"time", static_cast<long long>(ev.time)},
            {"state", ev.state},
            {"progress", ev.progress < 0 ? json(nullptr) : json(ev.progress)},
            {"kind", message ? json(ev.kind) : json(nullptr)},
            {"text", message || ev.type == "end" ? json(ev.text) : json(nullptr)}};
}

// The replace handler puts a substitute character in the place of invalid UTF-8. By default dump
// would throw on such a text and break off the stream.
std::string ApiJobs::sseFrame(const JobEvent& ev) {
    // One line of data: the JSON has no line break of its own (texts are
    // escaped), so no field can end the event early.
    std::string data = eventJson(ev).dump(-1, ' ', false, json::error_handler_t::replace);
    // An event with seq 7 and type "state" becomes the lines "id: 7", "event: state" and "data:
    // ...", and the empty line after them makes the client deliver it. The type is written
    // unescaped, so it must not contain a line break.
    return "id: " + std::to_string(ev.seq) + "\nevent: " + ev.type + "\ndata: " + data + "\n\n";
}

// Registers the handlers first and then describes the same paths for the API's description. The
// two are joined only by the path text, so a changed path has to be changed in both places.
void addJobRoutes(ApiRouter::Routes& routes) {
    routes.add("GET", "/api/v1/jobs", &listJobs);
    routes.add("GET", "/api/v1/jobs/{id}", &oneJob);
    routes.add("DELETE", "/api/v1/jobs/{id}", &cancelJob);
    routes.add("GET", "/api/v1/jobs/{id}/events", &events);
    routes.add("GET", "/api/v1/jobs/{id}/report", &report);

    // The description offers exactly the states that listJobs accepts.
    std::vector<std::string> names(states().begin(), states().end());
    routes.paths()["/api/v1/jobs"]["get"] = {
        {"summary", "The jobs the caller may see, oldest first"},
        {"parameters",
         {{{"name", "state"}, {"in", "query"}, {"required", false}, {"schema", {{"type", "string"}, {"enum", names}}}},
          {{"name", "user"}, {"in", "query"}, {"required", false}, {"schema", {{"type", "string"}}}},
          {{"name", "session"}, {"in", "query"}, {"required", false}, {"schema", {{"type", "string"}}}}}},
        {"responses", {{"200", {{"description", "the jobs"}, {"content", jsonContent("JobList")}}}}}};
    json& one = routes.paths()["/api/v1/jobs/{id}"];
    // json::array makes this a list of one parameter in any case. Plain braces around a single
    // JSON value can be taken as a copy of that value.
    one["get"] = {{"summary", "One job"},
                  {"parameters", json::array({idParameter()})},
                  {"responses", {{"200", {{"description", "the job"}, {"content", jsonContent("Job")}}}}}};
    one["delete"] = {
        {"summary", "Cancels a job the way the command protocol's cancel does"},
        {"parameters", json::array({idParameter()})},
        {"responses",
         {{"202", {{"description", "the cancel is on its way; the job as it is now"}, {"content", jsonContent("Job")}}},
          {"409", {{"description", "the job has ended already"}, {"content", jsonContent("Error")}}}}}};
    json& stream = routes.paths()["/api/v1/jobs/{id}/events"];
    // The header is described as a string, though the handler accepts only a decimal event number.
    // The content is a plain string as well, because the schema of a single event can't describe
    // the stream's framing.
    stream["get"] = {
        {"summary", "The job's events as Server-Sent Events, those so far first; the stream ends after the end event"},
        {"parameters",
         {idParameter(),
          {{"name", "Last-Event-ID"}, {"in", "header"}, {"required", false}, {"schema", {{"type", "string"}}}}}},
        {"responses",
         {{"200",
           {{"description",
             "text/event-stream: each event has an id (its seq), an event (state, progress, message or end) and one "
             "data line holding a JobEvent"},
            {"content", {{"text/event-stream", {{"schema", {{"type", "string"}}}}}}}}}}}};
    json& rep = routes.paths()["/api/v1/jobs/{id}/report"];
    rep["get"] = {{"summary", "The checksum report of the job's disc"},
                  {"parameters", json::array({idParameter()})},
                  {"responses",
                   {{"200",
                     {{"description", "the report's lines"},
                      {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}}}}}};
    // These keys are the targets of the references made by jsonContent. JobEvent is mentioned only
    // in the text that describes the stream.
    routes.schemas()["Job"] = jobSchema();
    routes.schemas()["JobEvent"] = eventSchema();
    // The items refer to the Job schema, so a change in jobSchema reaches the list too.
    routes.schemas()["JobList"] = {
        {"type", "object"},
        {"required", {"jobs"}},
        {"additionalProperties", false},
        {"properties", {{"jobs", {{"type", "array"}, {"items", {{"$ref", "#/components/schemas/Job"}}}}}}}};
}
