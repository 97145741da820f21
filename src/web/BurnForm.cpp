// POST /burn.html: the burn page without JavaScript. A multipart/form-data
// post of the login, the disc's options and a few files; the files go into a
// fresh session through an internal command session of the caller, as the
// API's uploads do, and the session is burnt. A file reaches the store only
// once its part has arrived whole; a refused or cut-off post leaves no
// session behind. The answer is a plain page with the job's id.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/Log.h"
#include "protocol/InternalSession.h"
#include "protocol/Server.h"
#include "store/Store.h"
#include "sys/Socket.h"
#include "web/ApiAuth.h"
#include "web/ApiJobOptions.h"
#include "web/ApiRouter.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"
#include "web/MultipartReader.h"
#include "web/PageEnvironment.h"
#include "web/PageRenderer.h"
#include "web/SessionNames.h"

namespace {

constexpr int kReplySeconds = 60;
constexpr int kStoredSeconds = 120;
constexpr int kJobIdSeconds = 30;
constexpr size_t kPiece = 1 << 16;
// A plain form post is for a few files; larger trees take the page's script
// or the client.
constexpr size_t kMaxParts = 64;
constexpr size_t kMaxName = 255;

std::string encoded(const std::string& text) {
    std::unique_ptr<char[]> e(Server::encodeName(text.c_str()));
    return e.get();
}

// A file name as a browser sends it, as a path in the session: relative, no
// empty, "." or ".." part (the protocol checks the rest itself).
bool usablePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return true;
}

struct Refusal {
    int status = 0;
    std::string text;
};

// The parts as they come: the fields first (the page's form puts the login
// and the options before the files), then each file kept in a scratch file
// until its part has ended, and only then stored.
class FormUpload : public MultipartReader::Sink {
public:
    FormUpload(const std::string& peer, bool tls) : peer(peer), tls(tls) {}
    ~FormUpload() override {
        if (scratch >= 0) ::close(scratch);
        if (session) {
            session->close();
            session.reset();
        }
    }

    std::map<std::string, std::string> fields;
    Refusal refusal;
    int stored = 0;
    std::string user;  // the caller's account, "" anonymous
    std::string name;  // the session's name

    bool begin(const MultipartReader::Part& part) override {
        current = part;
        if (!part.file) {
            fieldText.clear();
            return true;
        }
        if (part.filename.empty()) return true;  // a file input left empty
        if (!session && !open()) return false;
        if (!usablePath(part.filename)) return refuse(400, "not a usable file name: " + part.filename);
        scratch = scratchFile();
        if (scratch < 0) return refuse(500, "no scratch file for the upload");
        scratchBytes = 0;
        return true;
    }
    bool data(const char* bytes, size_t count) override {
        if (!current.file) {
            fieldText.append(bytes, count);
            return true;
        }
        if (scratch < 0) return true;
        long long limit = static_cast<long long>(theConfig->maxMBytesPerSession) * 1024 * 1024;
        if (scratchBytes + (long long)count > limit) return refuse(507, "session too big");
        while (count > 0) {
            ssize_t n = ::write(scratch, bytes, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return refuse(507, "out of disk space");
            bytes += n;
            count -= static_cast<size_t>(n);
            scratchBytes += n;
        }
        return true;
    }
    bool end() override {
        if (!current.file) {
            fields[current.name] = fieldText;
            return true;
        }
        if (scratch < 0) return true;
        bool ok = store();
        ::close(scratch);
        scratch = -1;
        return ok;
    }
    void abort() override {
        if (scratch >= 0) ::close(scratch);
        scratch = -1;
    }

    // The job of the session with the posted options; its id, or "".
    std::string submit() {
        nlohmann::json options = nlohmann::json::object();
        if (!field("medium").empty()) options["medium"] = field("medium");
        if (!field("copies").empty()) {
            // The text must outlive the end pointer strtol leaves in it.
            std::string text = field("copies");
            char* end = nullptr;
            long copies = strtol(text.c_str(), &end, 10);
            if (*end != '\0' || copies < 1 || copies > 99) {
                refuse(400, "copies: a number from 1 to 99");
                return "";
            }
            options["copies"] = copies;
        }
        options["verify"] = !field("verify").empty();
        if (!field("volume").empty()) options["volume"] = field("volume");
        ApiJobOptions parsed;
        std::string code, text;
        if (!ApiJobOptions::parse(options.dump(), parsed, code, text)) {
            refuse(400, text);
            return "";
        }
        for (const std::string& c : parsed.commands()) {
            InternalSession::Reply reply = session->command(c, kReplySeconds);
            if (!reply.ok) {
                refuse(400, reply.ended ? "the command session ended" : reply.text);
                return "";
            }
        }
        if (!session->sendLine("burnSession", kReplySeconds)) {
            refuse(503, "the command session ended");
            return "";
        }
        InternalSession::Reply early;
        std::string id = session->waitForJob(kJobIdSeconds, early);
        if (id.empty() && !early.ended && !early.text.empty()) {
            refuse(400, early.text);
            return "";
        }
        // The job goes on with the session; nobody waits for its lines.
        session->keepUntilReply();
        session.reset();
        if (id.empty()) refuse(500, "the job did not report its id");
        return id;
    }

    // After a refusal or a cut-off post: no session is left behind.
    void discard() {
        if (session) {
            session->close();
            session.reset();
        }
        if (name.empty() || user.empty()) return;  // anonymous sessions end with their connection
        Store* s = Store::get();
        if (!s) return;
        try {
            s->removeInactiveSession(Store::makeSessionID(user.c_str(), name.c_str()));
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            processLog()->log(2, String::tmp->append("burn form: session not removed: ")->append(e->getMessage()));
        }
    }

    bool refuse(int status, const std::string& text) {
        if (refusal.status == 0) refusal = {status, text};
        return false;
    }

private:
    std::string field(const char* n) const {
        auto it = fields.find(n);
        return it == fields.end() ? std::string() : it->second;
    }

    // The caller from the posted login (the API's rule: credentials only over
    // TLS or from loopback), then a fresh session in a command session of theirs.
    bool open() {
        std::string login = field("user");
        ApiAuth::Credentials credentials;
        if (!login.empty()) {
            credentials.kind = ApiAuth::Credentials::Kind::Basic;
            credentials.user = login;
            credentials.password = field("password");
        }
        ApiAuth::Outcome who = ApiAuth::identify(credentials, peer, tls);
        if (who.status != 200) return refuse(who.status, who.text);
        user = who.caller.anonymous ? std::string() : who.caller.user;
        session = std::make_unique<InternalSession>(peer, user);
        InternalSession::Reply reply;
        if (!session->start(reply, kReplySeconds)) return refuse(503, reply.ended ? "no command session" : reply.text);
        reply = session->command("setProtocol 6", kReplySeconds);
        if (!reply.ok) return refuse(503, reply.text);
        name = freshSessionName("web", 10);
        reply = session->command("newSession " + encoded(name), kReplySeconds);
        if (!reply.ok) {
            name.clear();
            return refuse(400, reply.ended ? "the command session ended" : reply.text);
        }
        return true;
    }

    int scratchFile() {
        std::string dir = FilePath(theConfig->getActiveValue("spoolDir")).c_str();
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        std::string path = dir + "/.burnform-XXXXXX";
        std::vector<char> t(path.begin(), path.end());
        t.push_back('\0');
        fd = mkostemp(t.data(), O_CLOEXEC);
        if (fd >= 0) unlink(t.data());
        return fd;
    }

    bool store() {
        std::string line = "putFile " + encoded(current.filename) + " " + std::to_string(scratchBytes) + " 644 " +
                           std::to_string(static_cast<long long>(time(nullptr)));
        if (line.size() > Server::kLineSize - 24) return refuse(400, "the file name is too long");
        if (!session->sendLine(line, kReplySeconds)) return refuse(503, "the command session ended");
        if (lseek(scratch, 0, SEEK_SET) != 0) return refuse(500, "the scratch file cannot be read");
        std::vector<char> piece(kPiece);
        long long left = scratchBytes;
        while (left > 0) {
            ssize_t n = ::read(scratch, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return refuse(500, "the scratch file cannot be read");
            if (!session->sendBytes(piece.data(), static_cast<size_t>(n), kReplySeconds)) break;
            left -= n;
        }
        InternalSession::Reply reply = session->readReply(kStoredSeconds);
        if (!reply.ok) return refuse(reply.ended ? 500 : 400, reply.ended ? "the upload was not stored" : reply.text);
        stored++;
        return true;
    }

    std::string peer;
    bool tls;
    std::unique_ptr<InternalSession> session;
    MultipartReader::Part current;
    std::string fieldText;
    int scratch = -1;
    long long scratchBytes = 0;
};

}  // namespace

void HTTPServer::burnForm(HTTPRequest* request, PrintWriter* out) {
    ApiRequest body;
    body.head = request;
    body.socket = socket;
    std::string peer = socket->getPeerName()->str();
    FormUpload upload(peer, tls);
    std::string job;
    std::string boundary;
    long long length = body.bodyLength();
    long long limit = static_cast<long long>(theConfig->maxMBytesPerSession) * 1024 * 1024 + (1 << 20);
    if (!MultipartReader::boundaryOf(request->header("content-type"), boundary)) {
        upload.refuse(400, "the form is not multipart/form-data");
    } else if (length < 0) {
        upload.refuse(411, "the post needs its Content-Length");
    } else if (length > limit) {
        upload.refuse(413, "session too big");
    } else {
        MultipartReader::Limits limits;
        limits.maxParts = kMaxParts;
        limits.maxNameLength = kMaxName;
        limits.maxFileBytes = limit;
        MultipartReader reader(boundary, limits, upload);
        std::vector<char> piece(kPiece);
        bool ok = true;
        while (ok && body.bodyRead() < length) {
            long n = body.readBody(piece.data(), static_cast<long>(piece.size()));
            if (n <= 0) {
                ok = upload.refuse(400, "the post was cut off");
                break;
            }
            ok = reader.feed(piece.data(), static_cast<size_t>(n));
        }
        if (ok && !reader.finish()) ok = upload.refuse(400, "the post was cut off");
        if (!ok && upload.refusal.status == 0) upload.refuse(400, reader.error());
        if (ok && upload.stored == 0) ok = upload.refuse(400, "choose at least one file");
        if (ok) job = upload.submit();
        if (job.empty()) {
            upload.discard();
            processLog()->log(3, String::tmp->append("burn form from ")
                                     ->append(peer.c_str())
                                     ->append(" refused: ")
                                     ->append(upload.refusal.text.c_str()));
        } else {
            processLog()->log(3, String::tmp->append("burn form: job ")->append(job.c_str())->append(" submitted"));
        }
    }

    DaemonPageEnvironment env;
    PageRenderer::Request page;
    page.uri = "/burned.html";
    page.host = request->host.str();
    page.peer = peer;
    page.languages = &request->acceptLanguage;
    std::string root = env.httpDir();
    std::string text = PageRenderer(env).renderPage(page, root + "/burned.html", root);
    // The page holds both answers; the one that does not apply is cut out.
    auto cut = [&text](const std::string& open, const std::string& close) {
        size_t a = text.find(open), b = text.find(close);
        if (a != std::string::npos && b != std::string::npos && b > a) text.erase(a, b + close.size() - a);
    };
    if (job.empty()) {
        cut("<!-- ok -->", "<!-- /ok -->");
        PageRenderer::replaceAll(text, "<!-- burnError -->", PageRenderer::escapeHTML(upload.refusal.text));
    } else {
        cut("<!-- refused -->", "<!-- /refused -->");
        PageRenderer::replaceAll(text, "<!-- burnJob -->", PageRenderer::escapeHTML(job));
    }
    std::unique_ptr<HTTPResponse> response(new HTTPResponse());
    if (job.empty()) response->setStatus(upload.refusal.status ? upload.refusal.status : 400);
    response->setBody(text, "text/html");
    response->send(out);
    logAccess(request, socket, response.get());
}
