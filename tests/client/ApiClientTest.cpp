// The client's side of the JSON API: answers and event streams as the
// server sends them (and as a broken or hostile one might), the follow
// display, and whole requests against a small server in the test.
#include "api/ApiClient.h"
#include "api/JobFollower.h"
#include "cli/ApiCommands.h"
#include "cli/Options.h"
#include "net/Http.h"
#include "protocol/Errors.h"
#include "ui/Reporter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

using namespace discloom;

TEST(HttpAnswer, ParsesHeadAndBodyByLength) {
    HttpResponse r = parseHttpResponse(
        "HTTP/1.0 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 4\r\nX-Odd:  a b \r\n\r\n"
        "{}  extra",
        1000);
    EXPECT_EQ(r.head.status, 202);
    EXPECT_EQ(r.head.reason, "Accepted");
    EXPECT_EQ(r.head.header("content-type"), "application/json");
    EXPECT_EQ(r.head.header("x-odd"), "a b");
    EXPECT_EQ(r.body, "{}  ");
    // Without a length the body runs to the end of the connection.
    EXPECT_EQ(parseHttpResponse("HTTP/1.1 200\n\nall of it", 100).body, "all of it");
}

TEST(HttpAnswer, RefusesMalformedAnswers) {
    const char* bad[] = {
        "",                                                                      // nothing
        "HTTP/1.0 200 OK\r\n",                                                   // head never ends
        "SMTP 220 hello\r\n\r\n",                                                // no HTTP
        "HTTP/1.0 2x0 OK\r\n\r\n",                                               // no status
        "HTTP/1.0 099 Low\r\n\r\n",                                              // no status class
        "HTTP/1.0 200 OK\r\nno colon here\r\n\r\n",                              // header without a name
        "HTTP/1.0 200 OK\r\n: empty name\r\n\r\n",                               // empty name
        "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",                         // negative length
        "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",       // absurd length
        "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",  // two lengths
        "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort",                    // cut off
        "HTTP/1.0 200 OK\r\nContent-Length: 200\r\n\r\n",                        // over the limit
    };
    for (const char* b : bad) EXPECT_THROW(parseHttpResponse(b, 100), ProtocolError) << b;
    EXPECT_THROW(parseHttpResponse("HTTP/1.0 200 OK\r\n\r\n" + std::string(101, 'x'), 100), ProtocolError);
    std::string many = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < 200; ++i) many += "X-A: b\r\n";
    EXPECT_THROW(parseHttpResponse(many + "\r\n", 100), ProtocolError);
}

TEST(EventStream, SplitsEventsAsAReaderOfTheFormatDoes) {
    SseParser p;
    std::vector<SseEvent> got;
    const char* lines[] = {
        ": keep-alive", "id: 1", "event: state", "data: {\"a\":1}", "", "", "data:two", "data: lines", "retry: 5",
        "bogus: x",     "",      "id: 3",        "event: end",      ""};
    for (const char* l : lines) {
        SseEvent ev;
        if (p.line(l, ev)) got.push_back(ev);
    }
    ASSERT_EQ(got.size(), 2u);  // the blank line without data and the last event without data are none
    EXPECT_EQ(got[0].id, "1");
    EXPECT_EQ(got[0].event, "state");
    EXPECT_EQ(got[0].data, "{\"a\":1}");
    EXPECT_EQ(got[1].event, "message");
    EXPECT_EQ(got[1].data, "two\nlines");

    SseParser big;
    SseEvent ev;
    std::string chunk = "data: " + std::string(64 * 1024, 'x');
    EXPECT_THROW(
        {
            for (int i = 0; i < 20; ++i) big.line(chunk, ev);
        },
        ProtocolError);
}

TEST(UrlParts, EncodesEachPartAndKeepsSlashes) {
    EXPECT_EQ(encodePathParts("a dir/b%c/ü.txt"), "a%20dir/b%25c/%C3%BC.txt");
    EXPECT_EQ(encodeUrlPart("waiting for medium"), "waiting%20for%20medium");
    EXPECT_EQ(encodeUrlPart("a/b?c"), "a%2Fb%3Fc");
    // RFC 4648 vectors through the user:password form.
    EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(basicAuthorization("a", ""), "Basic YTo=");
    EXPECT_EQ(basicAuthorization("ab", "c"), "Basic YWI6Yw==");
}

namespace {

struct Capture {
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    ~Capture() {
        if (f) std::fclose(f);
        std::free(buf);
    }
    std::string text() {
        std::fflush(f);
        return std::string(buf, size);
    }
};

SseEvent event(const std::string& type, const std::string& data) {
    SseEvent e;
    e.event = type;
    e.data = data;
    return e;
}

}  // namespace

TEST(JobFollower, ShowsTheJobLikeABurnAndEndsWithItsResult) {
    Capture out, err;
    {
        Reporter r(OutputMode::Json, false, out.f, err.f);
        JobFollower f(r);
        EXPECT_FALSE(f.onEvent(event("state", R"({"seq":1,"state":"queued","progress":null})")));
        EXPECT_FALSE(f.onEvent(event("message", R"({"seq":2,"state":"making image","kind":"HINT","text":"rank 2"})")));
        EXPECT_FALSE(f.onEvent(event("progress", R"({"seq":3,"state":"writing","progress":40})")));
        // A repeated event (a reconnect's replay) is shown once.
        EXPECT_FALSE(f.onEvent(event("progress", R"({"seq":3,"state":"writing","progress":40})")));
        EXPECT_FALSE(f.onEvent(event("message", R"({"seq":4,"kind":"HINT","text":"percentDone 55"})")));
        EXPECT_FALSE(f.onEvent(event("message", R"({"seq":5,"kind":"WEIRD","text":"still shown"})")));
        EXPECT_TRUE(f.onEvent(event("end", R"({"seq":6,"state":"done","text":"OK cdrecord success"})")));
        EXPECT_TRUE(f.ended());
        EXPECT_EQ(f.state(), "done");
        EXPECT_EQ(f.result(), "cdrecord success");
        EXPECT_THROW(JobFollower(r).onEvent(event("state", "not json")), ProtocolError);
    }
    std::string o = out.text();
    EXPECT_NE(o.find(R"({"event":"job","kind":"step","text":"queued"})"), std::string::npos) << o;
    EXPECT_NE(o.find(R"({"event":"job","kind":"rank","ahead":2})"), std::string::npos) << o;
    EXPECT_EQ(o.find(R"("percent":40)"), o.rfind(R"("percent":40)")) << o;
    EXPECT_NE(o.find(R"("percent":55)"), std::string::npos) << o;
    EXPECT_NE(o.find("still shown"), std::string::npos) << o;
}

namespace {

// A server of one connection at a time on a loopback port: each answer is
// made by the test from the request it read.
class FakeServer {
public:
    using Handler = std::function<std::string(const std::string& request, int fd)>;
    explicit FakeServer(Handler h) : handler_(std::move(h)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    Endpoint endpoint() const { return Endpoint{"127.0.0.1", port_}; }
    std::vector<std::string> requests;

private:
    void loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[65536];
            // The head, then as much of a body as its length says.
            for (;;) {
                auto end = req.find("\r\n\r\n");
                if (end != std::string::npos) {
                    auto cl = req.find("Content-Length: ");
                    size_t want = cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0;
                    if (req.size() >= end + 4 + want) break;
                }
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            requests.push_back(req);
            std::string answer = handler_(req, c);
            if (!answer.empty() && ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
            }
            ::close(c);
        }
    }
    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string jsonAnswer(int status, const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(ApiClient, SendsCredentialsAndTurnsErrorAnswersIntoServerErrors) {
    FakeServer server([](const std::string& req, int) {
        if (req.rfind("GET /api/v1/jobs ", 0) == 0) return jsonAnswer(200, R"({"jobs":[]})");
        if (req.rfind("DELETE /api/v1/jobs/J9 ", 0) == 0)
            return jsonAnswer(404, R"({"error":"no job J9","code":"not_found"})");
        if (req.rfind("GET /api/v1/broken", 0) == 0) return jsonAnswer(200, "[1,");
        return std::string("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>");
    });
    ApiClient api(server.endpoint(), TlsOptions{}, basicAuthorization("alice", "pw"), Millis(5000));
    EXPECT_TRUE(api.call("GET", "/api/v1/jobs", "", {200}, "list")["jobs"].is_array());
    EXPECT_NE(server.requests[0].find("Authorization: Basic YWxpY2U6cHc=\r\n"), std::string::npos);
    EXPECT_NE(server.requests[0].find("Host: 127.0.0.1:"), std::string::npos);
    try {
        api.call("DELETE", "/api/v1/jobs/J9", "", {202}, "cannot cancel");
        FAIL() << "no error";
    } catch (const ServerError& e) {
        EXPECT_STREQ(e.what(), "cannot cancel: no job J9");
    }
    EXPECT_THROW(api.call("GET", "/api/v1/broken", "", {200}, "x"), ProtocolError);
    try {
        api.call("GET", "/api/v1/other", "", {200}, "old server");
        FAIL() << "no error";
    } catch (const ServerError& e) {
        EXPECT_NE(std::string(e.what()).find("no JSON API"), std::string::npos) << e.what();
    }
}

TEST(ApiClient, UploadsAFileAsTheBodyAndGivesUpOnASilentServer) {
    char path[] = "/tmp/discloom-put-XXXXXX";
    int fd = mkstemp(path);
    std::string content(3 * 1024 * 1024 + 17, 'z');
    content[5] = '\0';
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    std::string gotBody;
    FakeServer server([&](const std::string& req, int c) {
        if (req.rfind("GET /silent", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return std::string();
        }
        gotBody = req.substr(req.find("\r\n\r\n") + 4);
        return jsonAnswer(201, R"({"path":"a b/c","size":)" + std::to_string(gotBody.size()) + "}");
    });
    ApiClient api(server.endpoint(), TlsOptions{}, "", Millis(500));
    long long last = 0;
    auto j = api.putFile(
        "/api/v1/sessions/s/files/a%20b/c", path, static_cast<long long>(content.size()),
        [&](long long n) { last = n; }, "upload");
    EXPECT_EQ(j["size"], content.size());
    EXPECT_EQ(last, static_cast<long long>(content.size()));
    EXPECT_TRUE(gotBody == content);
    EXPECT_NE(server.requests[0].find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
    // A file that shrank after it was measured is not sent short.
    EXPECT_THROW(api.putFile("/x", path, static_cast<long long>(content.size()) + 1, {}, "upload"), LocalError);
    ::unlink(path);
    EXPECT_THROW(api.request("GET", "/silent"), ConnectionError);
}

TEST(ApiClient, FollowsAnEventStreamToTheJobsEnd) {
    FakeServer server([](const std::string& req, int c) {
        if (req.find("/jobs/J1/events") == std::string::npos)
            return jsonAnswer(404, R"({"error":"no such job","code":"not_found"})");
        std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
        std::string events =
            "id: 1\nevent: state\ndata: {\"seq\":1,\"state\":\"writing\"}\n\n"
            ": quiet\n\n"
            "id: 2\nevent: end\ndata: {\"seq\":2,\"state\":\"failed\",\"text\":\"no disc\"}\n\n";
        return head + events;
    });
    Capture out, err;
    Reporter r(OutputMode::Json, false, out.f, err.f);
    ApiClient api(server.endpoint(), TlsOptions{}, "", Millis(2000));
    auto conn = api.openStream("/api/v1/jobs/J1/events", "follow");
    JobFollower f(r);
    followStream(*conn, f, r, Millis(2000), "J1");
    EXPECT_EQ(f.state(), "failed");
    EXPECT_EQ(f.result(), "no disc");
    EXPECT_THROW(api.openStream("/api/v1/jobs/J2/events", "follow"), ServerError);
}

TEST(ApiClient, AStreamThatEndsBeforeTheJobIsAnError) {
    FakeServer server([](const std::string&, int) {
        return std::string(
            "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\nevent: state\ndata: "
            "{\"state\":\"writing\"}\n\n");
    });
    Capture out, err;
    Reporter r(OutputMode::Json, false, out.f, err.f);
    ApiClient api(server.endpoint(), TlsOptions{}, "", Millis(2000));
    auto conn = api.openStream("/api/v1/jobs/J1/events", "follow");
    JobFollower f(r);
    EXPECT_THROW(followStream(*conn, f, r, Millis(2000), "J1"), ConnectionError);
    EXPECT_FALSE(f.ended());
}

namespace {

std::string tempFile(const std::string& suffix, const std::string& content) {
    std::string path = "/tmp/discloom-track-XXXXXX" + suffix;
    int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("temp file");
    ::close(fd);
    return path;
}

std::string body(const std::string& req) { return req.substr(req.find("\r\n\r\n") + 4); }
std::string requestLine(const std::string& req) { return req.substr(0, req.find(" HTTP/")); }

}  // namespace

TEST(ApiClient, DetachedAudioBurnSendsTheTracksInOrderAndRemovesItsSessionWhenOneIsRefused) {
    std::string wav = tempFile(".wav", std::string("RIFF\0first", 10)), ogg = tempFile(".OGG", "second track");
    std::string bad = tempFile(".mp3", "not audio");
    FakeServer server([&](const std::string& req, int) {
        std::string line = requestLine(req);
        if (line == "POST /api/v1/sessions") return jsonAnswer(201, R"({"id":"api7"})");
        if (line.rfind("POST /api/v1/sessions/api7/tracks?type=", 0) == 0) {
            if (body(req) == "not audio") return jsonAnswer(400, R"({"error":"no audio in it","code":"refused"})");
            return jsonAnswer(201, R"({"number":1,"kind":"audio"})");
        }
        if (line == "POST /api/v1/sessions/api7/jobs") return jsonAnswer(202, R"({"id":"J4","state":"queued"})");
        if (line == "DELETE /api/v1/sessions/api7") return jsonAnswer(200, "{}");
        return jsonAnswer(404, R"({"error":"unexpected","code":"not_found"})");
    });
    std::string at = "127.0.0.1:" + std::to_string(server.endpoint().port);
    Terminal terminal;
    Capture out, err;
    Reporter r(OutputMode::Plain, false, out.f, err.f);
    burnDetached(parseOptions({"--server", at, "burn", "--detach", "--audio", "--medium", "cd-rw", "--copies", "2",
                               "--priority", "5", ogg, wav}),
                 r, terminal);
    std::vector<std::string> lines;
    for (const auto& q : server.requests) lines.push_back(requestLine(q));
    const std::vector<std::string> want = {"POST /api/v1/sessions", "POST /api/v1/sessions/api7/tracks?type=ogg",
                                           "POST /api/v1/sessions/api7/tracks?type=wav",
                                           "POST /api/v1/sessions/api7/jobs"};
    EXPECT_EQ(lines, want);
    ASSERT_EQ(server.requests.size(), 4u);
    EXPECT_EQ(body(server.requests[1]), "second track");
    EXPECT_EQ(body(server.requests[2]), std::string("RIFF\0first", 10));
    EXPECT_EQ(nlohmann::json::parse(body(server.requests[3])),
              nlohmann::json::parse(R"({"audio":true,"close":true,"medium":"cd-rw","copies":2,"priority":5})"));
    EXPECT_EQ(out.text(), "J4\n");

    server.requests.clear();
    try {
        burnDetached(parseOptions({"--server", at, "burn", "--detach", "--audio", wav, bad, ogg}), r, terminal);
        FAIL() << "no error";
    } catch (const ServerError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot store the track " + bad + ": no audio in it");
    }
    lines.clear();
    for (const auto& q : server.requests) lines.push_back(requestLine(q));
    const std::vector<std::string> refused = {"POST /api/v1/sessions", "POST /api/v1/sessions/api7/tracks?type=wav",
                                              "POST /api/v1/sessions/api7/tracks?type=mp3",
                                              "DELETE /api/v1/sessions/api7"};
    EXPECT_EQ(lines, refused);
    for (const auto& f : {wav, ogg, bad}) ::unlink(f.c_str());
}

TEST(Options, JobsCommandsAndDetach) {
    Options o = parseOptions({"burn", "--detach", "--priority", "7", "--medium", "CD-R", "dir/"});
    EXPECT_TRUE(o.detach);
    EXPECT_EQ(*o.priority, 7);
    EXPECT_EQ(parseOptions({"jobs", "--state", "waiting for medium"}).jobState, "waiting for medium");
    EXPECT_EQ(parseOptions({"job", "J12"}).args, std::vector<std::string>{"J12"});
    EXPECT_EQ(parseOptions({"cancel", "J3"}).command, "cancel");
    const std::vector<std::vector<std::string>> bad = {
        {"burn", "--priority", "3", "x"},  // a priority only for a job of the API
        {"burn", "--detach", "--priority", "10", "x"},
        {"jobs", "--detach"},        // --detach is burn's
        {"job", "--state", "done"},  // --state is jobs'
    };
    for (const auto& b : bad) EXPECT_THROW(parseOptions(b), UsageError) << b[0] << " " << b[1];
}
