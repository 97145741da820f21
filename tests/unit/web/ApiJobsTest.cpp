// The jobs API: the job object and the event of the contract, the frames of
// the events stream, who sees which job, and the answers to requests that
// are refused.
#include "web/ApiJobs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "../protocol/ProtocolTestSupport.h"
#include "burn/JobRegistry.h"
#include "web/ApiRouter.h"

namespace {

using nlohmann::json;

// Fields not set here keep their defaults, and the first test relies on them: state "queued",
// priority 0, and progress, writer and times unknown.
JobRecord record(const std::string& user, bool anonymous, const std::string& peer) {
    JobRecord r;
    r.id = "J7";
    r.kind = "burn";
    r.user = user;
    r.anonymous = anonymous;
    r.peer = peer;
    r.created = 1000;
    return r;
}

TEST(ApiJobs, AJobObjectHasEveryFieldItsSchemaRequires) {
    // The schema is taken from the served description, so the job object and its documentation
    // cannot drift apart unnoticed.
    json doc = json::parse(ApiRouter::openapi());
    json schema = doc["components"]["schemas"]["Job"];
    JobRecord running = record("ann", false, "10.0.0.1");
    json a = ApiJobs::jobJson(running);
    // Unknown figures are null, never a made-up 0.
    EXPECT_EQ(a, json::parse(R"({"id": "J7", "kind": "burn", "state": "queued", "progress": null, "writer": null,
        "user": "ann", "priority": 0, "created": 1000, "started": null, "ended": null, "result": null,
        "session": null, "report": null})"));
    JobRecord done = running;
    done.state = "done";
    done.progress = 100;
    done.writer = 2;
    done.priority = 9;
    done.started = 1001;
    done.ended = 1002;
    done.result = "OK cdrecord success";
    done.session = "disc";
    done.report = "R1";
    json b = ApiJobs::jobJson(done);
    EXPECT_EQ(b["writer"], 2);
    EXPECT_EQ(b["result"], "OK cdrecord success");
    EXPECT_EQ(b["ended"], 1002);
    EXPECT_EQ(b["report"], "R1");
    // Checked for a job with nearly everything unknown and for a finished one, since an unknown
    // value must appear as null and not drop its key. Comparing whole sets also catches a key that
    // the schema does not require.
    for (const json& one : {a, b}) {
        std::set<std::string> keys;
        for (auto& [k, v] : one.items()) keys.insert(k);
        std::set<std::string> required(schema["required"].begin(), schema["required"].end());
        EXPECT_EQ(keys, required);
        for (auto& [k, v] : schema["properties"].items()) EXPECT_TRUE(one.contains(k)) << k;
    }
    // The peer is the registry's business, not the caller's.
    EXPECT_FALSE(b.contains("peer"));
}

TEST(ApiJobs, EachEventIsOneFrameWhateverItsTextHolds) {
    JobEvent ev;
    ev.seq = 12;
    ev.time = 1700;
    ev.type = "message";
    ev.state = "writing";
    ev.progress = 40;
    ev.kind = "INFO";
    // In an event stream a line break ends a field and a blank line ends the frame. Sent raw, this
    // text would start a second frame with its own data and id. JSON writes the breaks as \n,
    // which keeps everything on one data line.
    ev.text = "two\nlines\r\n\ndata: forged\n\nid: 99";
    std::string frame = ApiJobs::sseFrame(ev);
    // Must stop the test on failure, because size() - 2 would wrap around for a shorter frame.
    ASSERT_GE(frame.size(), 2u);
    EXPECT_EQ(frame.substr(frame.size() - 2), "\n\n");
    // Exactly the three fields, the blank line only at the end.
    std::istringstream in(frame.substr(0, frame.size() - 2));
    std::string id, event, data, extra;
    std::getline(in, id);
    std::getline(in, event);
    std::getline(in, data);
    EXPECT_FALSE(std::getline(in, extra));
    EXPECT_EQ(id, "id: 12");
    EXPECT_EQ(event, "event: message");
    // A search from the end limited to position 0 is a test for the beginning. It has to hold
    // before the six characters of "data: " are cut off below.
    ASSERT_EQ(data.rfind("data: ", 0), 0u);
    json parsed = json::parse(data.substr(6));
    EXPECT_EQ(parsed, json::parse(R"({"seq": 12, "time": 1700, "state": "writing", "progress": 40, "kind": "INFO",
        "text": "two\nlines\r\n\ndata: forged\n\nid: 99"})"));
    // A state event has no kind or text; the end event has its result.
    ev.type = "state";
    // -1 stands for an unknown progress and becomes null.
    ev.progress = -1;
    // The event still carries the kind and text from above; its type alone makes them null here.
    EXPECT_EQ(ApiJobs::eventJson(ev)["kind"], nullptr);
    EXPECT_EQ(ApiJobs::eventJson(ev)["text"], nullptr);
    EXPECT_EQ(ApiJobs::eventJson(ev)["progress"], nullptr);
    ev.type = "end";
    ev.text = "OK cdrecord success";
    EXPECT_EQ(ApiJobs::eventJson(ev)["text"], "OK cdrecord success");
    // Bytes that are no UTF-8 still make valid JSON.
    ev.text = "\xff\xfe";
    // The JSON library throws by default when it writes a string that is not UTF-8. Building the
    // frame is inside the check as well, so a throw there fails the test too.
    EXPECT_NO_THROW(json::parse(ApiJobs::sseFrame(ev).substr(ApiJobs::sseFrame(ev).find("data: ") + 6)));
}

TEST(ApiJobs, ACallerSeesOnlyTheirOwnJobsAndAdminsAll) {
    ApiCaller ann{"ann", false, false}, bob{"bob", false, false}, admin{"root", false, true};
    ApiCaller anonymous;  // user "", anonymous
    JobRecord annsJob = record("ann", false, "10.0.0.1");
    // An anonymous session that chose the name "ann" is not the account ann.
    JobRecord anonymousAnn = record("ann", true, "10.0.0.1");
    JobRecord anonymousElsewhere = record("unknown", true, "10.0.0.2");
    // Accounts are matched by name, wherever they call from; anonymous callers are matched by
    // address, and only to anonymous jobs. An empty name or address matches nothing, even when
    // both sides are equally empty. The reference members may bind temporaries in the table,
    // because initialising an aggregate with braces extends their life to that of the array.
    struct Case {
        const char* name;
        const ApiCaller& caller;
        const char* peer;
        const JobRecord& job;
        bool visible;
    } cases[] = {
        {"own job", ann, "10.0.0.9", annsJob, true},
        {"another user's", bob, "10.0.0.1", annsJob, false},
        {"admin", admin, "10.0.0.9", annsJob, true},
        {"admin, anonymous job", admin, "10.0.0.9", anonymousElsewhere, true},
        {"account, anonymous job of that name", ann, "10.0.0.1", anonymousAnn, false},
        {"anonymous, own address", anonymous, "10.0.0.1", anonymousAnn, true},
        {"anonymous, other address", anonymous, "10.0.0.1", anonymousElsewhere, false},
        {"anonymous, account's job", anonymous, "10.0.0.1", annsJob, false},
        {"anonymous, no address", anonymous, "", record("unknown", true, ""), false},
        {"account with no name", ApiCaller{"", false, false}, "10.0.0.1", record("", false, "10.0.0.1"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(ApiJobs::visible(c.caller, c.peer, c.job), c.visible) << c.name;
}

TEST(ApiJobs, RefusedRequestsAnswerTheirErrorAndCancelNothing) {
    JobRegistry& reg = JobRegistry::instance();
    // The registry is shared by the whole process, so jobs left by other tests must go first.
    reg.clearForTests();
    int cancels = 0;
    // The cancel function refers to the local counter, so the job must not outlive this test; the
    // last line clears it.
    std::string id = reg.add("burn", "ann", false, 0, "disc", [&] { cancels++; });
    {
        // Without a configuration nobody is anonymous: no job route runs.
        Config* saved = theConfig;
        theConfig = nullptr;
        for (const char* method : {"GET", "DELETE"}) {
            ApiAnswer a = ApiRouter::route(method, "/api/v1/jobs/" + id);
            EXPECT_EQ(a.status, 401) << method;
        }
        EXPECT_EQ(ApiRouter::route("GET", "/api/v1/jobs").status, 401);
        theConfig = saved;
    }
    // With anonymous use on, requests get past the 401 above and the answers below come from the
    // job routes themselves.
    prototest::ScratchConfig config(std::map<std::string, std::string>{{"anonymousUse", "on"}});
    // A job that belongs to someone else gets the same 404 as J99, which does not exist, so the
    // answer does not reveal that the id is in use. In the second query "done" is a valid state,
    // and it is the unknown parameter "limit" that is refused.
    struct Case {
        const char* method;
        std::string target;
        int status;
        const char* code;
    } cases[] = {
        // The unit tests' requests come from no address: no job is theirs.
        {"GET", "/api/v1/jobs/" + id, 404, "not_found"},
        {"DELETE", "/api/v1/jobs/" + id, 404, "not_found"},
        {"GET", "/api/v1/jobs/" + id + "/events", 404, "not_found"},
        {"GET", "/api/v1/jobs/" + id + "/report", 404, "not_found"},
        {"GET", "/api/v1/jobs/J99", 404, "not_found"},
        {"GET", "/api/v1/jobs?state=burning", 400, "bad_query"},
        {"GET", "/api/v1/jobs?state=done&limit=3", 400, "bad_query"},
        {"POST", "/api/v1/jobs", 405, "method_not_allowed"},
        {"PUT", "/api/v1/jobs/" + id, 405, "method_not_allowed"},
    };
    for (const Case& c : cases) {
        ApiAnswer a = ApiRouter::route(c.method, c.target);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(json::parse(a.body)["code"], c.code) << c.method << " " << c.target;
    }
    // The list is not refused: it leaves out the jobs the caller may not see, here the only one
    // there is.
    ApiAnswer list = ApiRouter::route("GET", "/api/v1/jobs?state=queued");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(json::parse(list.body), json::parse(R"({"jobs": []})"));
    // The DELETE requests above named a real job, so a permission check made after cancelling
    // would show up in this counter.
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(reg.find(id)->finished());
    reg.clearForTests();
}

}  // namespace
