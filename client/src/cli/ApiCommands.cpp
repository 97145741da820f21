/*
 * Runs the commands that use the JSON API: listing, following and cancelling jobs, and submitting
 * a burn without waiting for it. A command checks its arguments, builds an ApiClient with
 * makeClient, which may ask for a password, and then sends its requests. burnDetached does the
 * most work: it measures the local files, makes a session on the server, uploads into it and
 * submits the job. Failures leave as exceptions, which runApp turns into a message and an exit
 * code.
 */
#include "cli/ApiCommands.h"

#include "api/ApiClient.h"
#include "api/JobFollower.h"
#include "cli/AudioTracks.h"
#include "cli/ClientSession.h"
#include "protocol/Errors.h"
#include "session/UploadPlan.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace discloom {

namespace {

// Goes by the text of the host alone; no name is looked up.
bool isLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

// Empty text is no number. The lambda takes unsigned char because std::isdigit is undefined for
// negative values.
bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Without a user the authorization stays empty, and ApiClient then sends no such header. With one,
// the password is obtained here, so callers do their own argument checks before this call.
ApiClient makeClient(const Options& o, Reporter& reporter, Terminal& terminal) {
    Endpoint ep = serverEndpoint(o);
    std::string authorization;
    if (!o.user.empty()) {
        // Made only to obtain the password; it is not opened here.
        ClientSession forPassword(o, reporter, terminal);
        std::string pw = forPassword.password("Password for " + o.user + " on " + ep.host + ": ");
        // The server takes credentials in the clear only from its own machine.
        if (!o.ssl && !isLoopback(ep.host))
            reporter.warning("the password goes to the server unencrypted; use --ssl to protect it");
        authorization = basicAuthorization(o.user, pw);
    }
    if (o.ssl && o.insecure)
        reporter.warning("the server's certificate is not checked (--insecure); anybody in between can read along");
    TlsOptions tls;
    tls.enabled = o.ssl;
    tls.caFile = o.caFile;
    tls.insecure = o.insecure;
    return ApiClient(ep, tls, authorization, Millis(static_cast<long long>(o.timeout) * 1000));
}

// Accepts 1 to 64 letters, digits, "-" and "_". Both callers run this before makeClient, so a
// mistyped id is refused before a password is asked for.
std::string jobIdArgument(const Options& o) {
    if (o.args.size() != 1) throw UsageError(o.command + " takes one job id (see discloom jobs)");
    const std::string& id = o.args[0];
    if (id.empty() || id.size() > 64 ||
        !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }))
        throw UsageError("\"" + printable(id) + "\" is no job id (see discloom jobs)");
    return id;
}

// Gives a field as text whatever its type: a missing or null one is empty, 42 becomes "42" and
// true becomes "true".
std::string text(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return it->dump();
}

// Takes seconds since 1970 and gives local time; a missing or non-integer field gives "-", which
// keeps the column filled.
std::string timeText(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer()) return "-";
    std::time_t t = it->get<long long>();
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

void listJobs(const Options& o, Reporter& reporter, Terminal& terminal) {
    if (!o.args.empty()) throw UsageError("jobs takes no arguments");
    ApiClient api = makeClient(o, reporter, terminal);
    std::string target = "/api/v1/jobs";
    if (!o.jobState.empty()) target += "?state=" + encodeUrlPart(o.jobState);
    nlohmann::json answer = api.call("GET", target, "", {200}, "cannot list the jobs");
    auto jobs = answer.find("jobs");
    if (jobs == answer.end() || !jobs->is_array()) throw ProtocolError("the server's job list holds no jobs");
    // The heading is for readers only; JSON output gets nothing but the jobs.
    if (reporter.mode() != OutputMode::Json) {
        char head[160];
        std::snprintf(head, sizeof head, "%-8s %-20s %8s %6s  %-19s  %s", "ID", "STATE", "PROGRESS", "WRITER",
                      "CREATED", "USER");
        reporter.item("header", {}, head);
    }
    for (const auto& j : *jobs) {
        // Entries are checked one at a time, so the jobs before a bad entry have been printed when
        // this throws.
        if (!j.is_object()) throw ProtocolError("the server's job list holds something that is no job");
        std::string id = text(j, "id"), state = text(j, "state"), progress = text(j, "progress"),
                    writer = text(j, "writer"), user = text(j, "user");
        std::string created = timeText(j, "created");
        // snprintf cuts a line that is longer than 511 characters. The fields passed to the
        // reporter beside it stay whole.
        char line[512];
        std::snprintf(line, sizeof line, "%-8s %-20s %8s %6s  %-19s  %s", id.c_str(), state.c_str(),
                      progress.empty() ? "-" : (progress + "%").c_str(), writer.empty() ? "-" : writer.c_str(),
                      created.c_str(), user.c_str());
        // The fields carry the values as the server gave them: "created" is the raw number here
        // and a formatted local time in the line, and "progress" has no percent sign.
        reporter.item("job",
                      {{"id", id},
                       {"kind", text(j, "kind")},
                       {"state", state},
                       {"progress", progress},
                       {"writer", writer},
                       {"user", user},
                       {"created", text(j, "created")},
                       {"result", text(j, "result")},
                       {"session", text(j, "session")}},
                      line);
    }
}

void followJob(const Options& o, Reporter& reporter, Terminal& terminal) {
    std::string id = jobIdArgument(o);
    ApiClient api = makeClient(o, reporter, terminal);
    auto stream = api.openStream("/api/v1/jobs/" + encodeUrlPart(id) + "/events", "cannot follow the job " + id);
    JobFollower follower(reporter);
    // The job timeout, in seconds, limits the silence on the stream and not the length of the job.
    followStream(*stream, follower, reporter, Millis(static_cast<long long>(o.jobTimeout) * 1000), id);
    // The end event alone does not mean success, so the last state decides. A job 12 that ended as
    // failed with the text "no disc" throws "the job 12 failed: no disc".
    if (follower.state() == "done") {
        reporter.result(true, follower.result());
        return;
    }
    reporter.result(false, follower.result());
    throw ServerError("the job " + id + " " + (follower.state().empty() ? "failed" : follower.state()) +
                      (follower.result().empty() ? "" : ": " + follower.result()));
}

void cancelJob(const Options& o, Reporter& reporter, Terminal& terminal) {
    std::string id = jobIdArgument(o);
    ApiClient api = makeClient(o, reporter, terminal);
    // Both statuses count as success. The state shown is the one in this answer, so it need not be
    // the job's last.
    nlohmann::json job =
        api.call("DELETE", "/api/v1/jobs/" + encodeUrlPart(id), "", {200, 202}, "cannot cancel the job " + id);
    reporter.message("cancel of " + id + " asked for; its state: " + text(job, "state"));
}

// Works in four stages: refuse what the API cannot take, check and measure the local files, build
// the job's options, then upload and submit. The first two need no server. Only the last stage
// creates anything on the server, and its handler takes a new session away again when a step
// fails.
void burnDetached(const Options& o, Reporter& reporter, Terminal& terminal) {
    std::vector<std::pair<std::string, std::string>> tracks;  // type, file
    if (o.audio) tracks = audioTracks(o.args, o.images);
    // What a job of the API takes; everything else needs a command session.
    struct Refused {
        bool given;
        const char* option;
    };
    // Pairs the test for an option with the name to show. The Joliet and Rock Ridge tests are
    // negated because their flags hold the feature while the option switches it off.
    const Refused refused[] = {
        {!o.images.empty(), "--image"},
        {!o.project.empty(), "--project"},
        {o.offline, "--offline"},
        {o.speed.has_value(), "--speed"},
        {o.dao, "--dao"},
        {o.simulate, "--simulate"},
        {o.overburn, "--overburn"},
        {o.blankFirst, "--blank-first"},
        {o.format, "--format"},
        {o.dvdVideo, "--dvd-video"},
        {o.hideContents, "--hide-contents"},
        {o.append, "--append"},
        {!o.key.empty(), "--key"},
        {!o.writeProtect.empty(), "--write-protect"},
        {o.requireKey, "--require-key"},
        {o.rejectBlank, "--reject-blank"},
        {!o.bootImage.empty(), "--boot"},
        {o.hfs, "--hfs"},
        {!o.joliet, "--no-joliet"},
        {!o.rockRidge, "--no-rock-ridge"},
        {!o.projectFrom.empty() || !o.projectTo.empty() || !o.projectLabel.empty() || !o.projectContents.empty(),
         "--from, --to, --label and --contents"},
    };
    for (const auto& r : refused)
        if (r.given) throw UsageError(std::string(r.option) + " cannot be used with --detach");
    // An audio job of the API takes no file system and no verify, and
    // closes the disc.
    const Refused notForAudio[] = {
        {o.verify, "--verify"},
        {o.volumeId.has_value(), "--volume-id"},
        {o.multi, "--multi"},
    };
    if (o.audio) {
        for (const auto& r : notForAudio)
            if (r.given) throw UsageError(std::string(r.option) + " cannot be used with --detach --audio");
        // Compared without regard to case, so "cd-r" passes. No medium at all passes too and is
        // then left out of the job's options.
        if (!o.medium.empty() && strcasecmp(o.medium.c_str(), "CD-R") != 0 &&
            strcasecmp(o.medium.c_str(), "CD-RW") != 0)
            throw UsageError("an audio CD is written on a CD-R or CD-RW, not on " + o.medium);
    }

    UploadPlan plan;
    // Runs parallel to tracks: entry i is the size of track i, and sendFile later announces
    // exactly that length.
    std::vector<long long> trackSizes;
    long long trackBytes = 0;
    if (o.audio) {
        for (const auto& [type, file] : tracks) {
            struct stat st {};
            if (::access(file.c_str(), R_OK) != 0 || ::stat(file.c_str(), &st) != 0)
                throw LocalError("cannot read " + file);
            // A pipe or device has no fixed size that could be announced ahead of the upload.
            if (!S_ISREG(st.st_mode)) throw LocalError(file + " is not a regular file");
            if (st.st_size == 0) throw LocalError(file + " is empty");
            trackSizes.push_back(st.st_size);
            trackBytes += st.st_size;
        }
    } else if (o.args.empty()) {
        // A named session without paths is valid: nothing is uploaded and the job is submitted for
        // what that session holds.
        if (o.session.empty()) throw UsageError("nothing to burn: give files or --session NAME");
    } else {
        plan = planUpload(o.args, [&reporter](const std::string& w) { reporter.warning(w); });
        if (plan.entries.empty()) throw UsageError("nothing to burn: the paths hold no files");
    }

    // Holds what the user chose. Only "close" is sent every time, as the opposite of --multi.
    nlohmann::json options = nlohmann::json::object();
    if (!o.medium.empty()) options["medium"] = o.medium;
    if (o.copies) options["copies"] = *o.copies;
    if (o.verify) options["verify"] = true;
    if (o.volumeId) {
        // volumeId is optional, so an empty name given by the user can be told from no name at
        // all.
        if (o.volumeId->empty()) throw UsageError("--volume-id needs a name");
        options["volume"] = *o.volumeId;
    }
    options["close"] = !o.multi;
    if (o.audio) options["audio"] = true;
    if (o.priority) options["priority"] = *o.priority;

    ApiClient api = makeClient(o, reporter, terminal);
    if (!o.writer.empty()) {
        // The API names a writer by its number; a label is looked up.
        if (allDigits(o.writer)) {
            options["writer"] = std::stoi(o.writer.substr(0, 6));
        } else {
            nlohmann::json list = api.call("GET", "/api/v1/writers", "", {200}, "cannot list the writers");
            // 0 means that no writer has matched. A writer matches by its name alone or by number
            // and name, so "Upper drive" and "2 Upper drive" both find number 2.
            int found = 0;
            if (auto w = list.find("writers"); w != list.end() && w->is_array())
                for (const auto& entry : *w) {
                    std::string label = text(entry, "number") + " " + text(entry, "name");
                    if (label == o.writer || text(entry, "name") == o.writer)
                        if (auto n = entry.find("number"); n != entry.end() && n->is_number_integer())
                            found = n->get<int>();
                }
            if (found == 0) throw UsageError("the server has no writer " + o.writer + " (see discloom writers)");
            options["writer"] = found;
        }
    }

    std::string session = o.session;
    // Becomes true once the server has named a session made by this call. A stored session that is
    // only being burned leaves it false, so the cleanup does not delete it.
    bool made = false;
    try {
        if (!plan.entries.empty() || !tracks.empty()) {
            nlohmann::json body = nlohmann::json::object();
            if (!session.empty()) body["name"] = session;
            nlohmann::json answer = api.call("POST", "/api/v1/sessions", body.dump(), {201}, "cannot start a session");
            // The server's id is used from here on, not the name that was asked for.
            session = text(answer, "id");
            if (session.empty()) throw ProtocolError("the server named no session");
            made = true;
            std::string base = "/api/v1/sessions/" + encodeUrlPart(session);
            // Directories first: the plan lists a directory after its files
            // (for the command protocol's times), the API needs it before.
            std::vector<const UploadEntry*> dirs, files;
            // The lists point into plan.entries, so the plan must not change while they are in
            // use.
            for (const auto& e : plan.entries) (e.kind == UploadEntry::Kind::Directory ? dirs : files).push_back(&e);
            // Sorted by the number of slashes, so a parent comes before its children: "a" has 0,
            // "a/b" has 1 and "a/b/c" has 2. Directories with equal counts cannot contain each
            // other, so their order does not matter.
            std::sort(dirs.begin(), dirs.end(), [](const UploadEntry* a, const UploadEntry* b) {
                return std::count(a->remote.begin(), a->remote.end(), '/') <
                       std::count(b->remote.begin(), b->remote.end(), '/');
            });
            for (const UploadEntry* d : dirs)
                api.call("PUT", base + "/dirs/" + encodePathParts(d->remote), "", {201},
                         "cannot make the directory " + d->remote);
            // Without a terminal the job's id is all there is on standard
            // output, so that id=$(discloom burn --detach ...) works.
            bool progress = reporter.mode() != OutputMode::Plain;
            if (progress && !o.audio) reporter.uploadStart(plan.totalBytes, plan.files);
            long long before = 0;
            for (const UploadEntry* f : files) {
                api.putFile(
                    base + "/files/" + encodePathParts(f->remote), f->local, f->size,
                    [&](long long sent) {
                        // putFile counts from zero for each file, while the display wants the
                        // total. After a first file of 1000 bytes, 200 bytes of the second are
                        // shown as 1200.
                        if (progress) reporter.uploadProgress(before + sent, f->remote);
                    },
                    "cannot upload " + f->local);
                before += f->size;
            }
            if (progress && !o.audio) reporter.uploadDone();
            // The tracks in the order given: the server numbers them as they come.
            if (!tracks.empty()) {
                if (progress) reporter.uploadStart(trackBytes, static_cast<long>(tracks.size()));
                // Counts afresh, because the tracks have an upload display and a total of their
                // own.
                before = 0;
                for (std::size_t i = 0; i < tracks.size(); ++i) {
                    // Named, not bound: a lambda may not capture a structured
                    // binding in every compiler the fuzz build uses.
                    const std::string& type = tracks[i].first;
                    const std::string& file = tracks[i].second;
                    api.sendFile(
                        "POST", base + "/tracks?type=" + type, file, trackSizes[i],
                        [&](long long sent) {
                            if (progress) reporter.uploadProgress(before + sent, file);
                        },
                        "cannot store the track " + file);
                    before += trackSizes[i];
                }
                if (progress) reporter.uploadDone();
            }
        }
        // Submitted only after every upload has succeeded, so a job is not started on half of its
        // files.
        nlohmann::json job = api.call("POST", "/api/v1/sessions/" + encodeUrlPart(session) + "/jobs", options.dump(),
                                      {202}, "cannot submit the burn");
        std::string id = text(job, "id");
        if (id.empty()) throw ProtocolError("the server named no job");
        // The last argument is the plain form, the id alone.
        reporter.item("job", {{"id", id}, {"state", text(job, "state")}, {"session", session}}, id);
    } catch (...) {
        // A session made for this burn and left behind would hold its files
        // (and a place of the owner's sessions) for nothing.
        if (made) try {
                // Uses request and not call, so a refused delete does not throw. Other failures
                // are swallowed as well, and the rethrow below reports the error that stopped the
                // burn.
                api.request("DELETE", "/api/v1/sessions/" + encodeUrlPart(session));
            } catch (const std::exception&) {
            }
        throw;
    }
}

}  // namespace discloom
