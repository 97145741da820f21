// Sessions of the spool store, their files and their jobs through the API:
// /api/v1/sessions and below. Everything that changes a session runs through
// an internal command session logged in as the caller (InternalSession), so
// the command protocol's path rules, quotas, limits, accounting and logs
// apply unchanged. An API session is a stored session the caller's account
// owns; its id is the name that openSession takes.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "burn/JobRegistry.h"
#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/Log.h"
#include "protocol/InternalSession.h"
#include "protocol/Server.h"
#include "store/AudioToWAV.h"
#include "store/Store.h"
#include "web/ApiJobOptions.h"
#include "web/ApiJobs.h"
#include "web/ApiRouter.h"
#include "web/SessionNames.h"

using nlohmann::json;

namespace {

// Each wait for a reply of the internal session.
constexpr int kReplySeconds = 60;
// The wait for the reply to a whole upload: the store may still be writing
// its last piece.
constexpr int kStoredSeconds = 120;
// The wait of a job's start for its id in the registry.
constexpr int kJobIdSeconds = 30;
// The pieces of an upload's body.
constexpr long kUploadPiece = 1 << 20;
// JSON request bodies.
constexpr size_t kJsonLimit = 64 * 1024;
// A command line must stay within the session's line buffer.
constexpr size_t kMaxLine = Server::kLineSize - 24;
// A listing shows at most this many entries, at most this deep.
constexpr size_t kMaxListed = 10000;
constexpr int kMaxListDepth = 32;

std::string encoded(const std::string& text) {
    std::unique_ptr<char[]> e(Server::encodeName(text.c_str()));
    return e.get();
}

// A session's name: what a store's session directory takes as it is.
bool usableName(const std::string& name) {
    if (name.empty() || name.size() > 40 || name[0] == '.') return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
    return true;
}

// An anonymous session is kept this long after its last use.
constexpr time_t kAnonymousKeepSeconds = 3600;

// The spool's owner of the caller's sessions: the account, or for anonymous
// callers the owner an anonymous command session gets (":" and its unset
// user name), so the store counts and evicts them as anonymous sessions.
std::string ownerOf(const ApiRequest& request) {
    if (!request.caller.anonymous && !request.caller.user.empty()) return request.caller.user;
    return std::string(":") + Server::unknownText;
}

std::string sessionDir(const std::string& user, const std::string& name) {
    std::string spool = FilePath(theConfig->getActiveValue("spoolDir")).c_str();
    return spool + "/" + Store::makeSessionID(user.c_str(), name.c_str());
}

bool sessionExists(const std::string& user, const std::string& name) {
    return Store::isSessionDir(sessionDir(user, name));
}

ApiAnswer notFound(const std::string& name) { return ApiAnswer::error(404, "no such session: " + name, "not_found"); }

// Anonymous sessions not used for kAnonymousKeepSeconds go (their info
// file is rewritten at each close); one in use stays.
void sweepAnonymous(const std::string& owner) {
    Store* store = Store::get();
    if (store == nullptr) return;
    std::string spool = FilePath(theConfig->getActiveValue("spoolDir")).c_str();
    std::string prefix = Store::makeSessionID(owner.c_str(), "");
    std::vector<std::string> old;
    time_t now = time(nullptr);
    if (DirPtr d = openDirectory(spool)) {
        while (struct dirent* e = readdir(d.get())) {
            std::string n = e->d_name;
            struct stat st;
            if (n.rfind(prefix, 0) == 0 && isAnonymousSessionName(n.substr(prefix.size())) &&
                stat((spool + "/" + n + "/" + Store::kInfoName).c_str(), &st) == 0 &&
                now - st.st_mtime > kAnonymousKeepSeconds)
                old.push_back(n);
        }
    }
    for (const std::string& id : old) {
        try {
            store->removeInactiveSession(id);
            processLog()->log(3, String::tmp->append("API: unused anonymous session removed: ")->append(id.c_str()));
        } catch (Exception* raw) {
            ExceptionPtr busy(raw);
        }
    }
}

// Accounts keep their sessions; an anonymous caller (where anonymousUse
// allows one at all) keeps sessions of fresh unguessable names for a while.
bool needAccount(const ApiRequest& request, ApiAnswer& refusal) {
    if (!request.caller.anonymous && !request.caller.user.empty()) return true;
    if (request.caller.anonymous) {
        sweepAnonymous(ownerOf(request));
        return true;
    }
    refusal = ApiAnswer::error(401, "log in to keep a session", "unauthorized");
    refusal.headers.push_back("WWW-Authenticate: Basic realm=\"Burnerd\"");
    return false;
}

// A name the caller may reach: an anonymous caller only the names anonymous
// sessions are given (never a temporary session of an anonymous client).
bool reachable(const ApiRequest& request, const std::string& name) {
    return usableName(name) && (!request.caller.anonymous || isAnonymousSessionName(name)) &&
           sessionExists(ownerOf(request), name);
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The answer to a refusal of the command session, with its text.
ApiAnswer refused(const InternalSession::Reply& reply) {
    if (reply.ended) return ApiAnswer::error(503, "the command session ended before it answered", "unavailable");
    const std::string& t = reply.text;
    if (contains(t, "session too big") || contains(t, "out of disk space") || contains(t, "too many sessions") ||
        contains(t, "file to big"))
        return ApiAnswer::error(507, t, "insufficient_storage");
    if (contains(t, "(the maximum) are already connected") || contains(t, "(the maximum) are already open"))
        return ApiAnswer::error(503, t, "busy");
    if (contains(t, "already active") || contains(t, "active session")) return ApiAnswer::error(409, t, "busy");
    if (contains(t, "not permitted")) return ApiAnswer::error(403, t, "forbidden");
    if (contains(t, "file name") || contains(t, "cannot open file") || contains(t, "cannot create directory"))
        return ApiAnswer::error(400, t, "bad_path");
    return ApiAnswer::error(400, t.empty() ? std::string("refused") : t, "refused");
}

// An internal session of the caller, greeted and speaking the protocol
// version discloom speaks; null with the refusal otherwise.
std::unique_ptr<InternalSession> openInternal(const ApiRequest& request, ApiAnswer& refusal) {
    auto session = std::make_unique<InternalSession>(request.peer, request.caller.user);
    if (request.caller.anonymous) session->keepNamedSessions();
    InternalSession::Reply reply;
    if (!session->start(reply, kReplySeconds)) {
        refusal = reply.ended ? ApiAnswer::error(503, "no command session", "unavailable") : refused(reply);
        return nullptr;
    }
    reply = session->command("setProtocol 6", kReplySeconds);
    if (!reply.ok) {
        refusal = refused(reply);
        return nullptr;
    }
    return session;
}

// Quits the session as a client that is done does.
void finish(InternalSession& session) {
    session.command("quit", 10);
    session.close();
}

// Whether the protocol's percent form keeps every character of text: UTF-8
// of code points up to U+FFFF (%XX and %uXXXX); anything else would arrive
// as other characters.
bool carriedByProtocol(const std::string& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
    while (*p) {
        unsigned char c = p[0];
        if (c < 0x80) {
            p += 1;
        } else if (c >= 0xC2 && c <= 0xDF && p[1] >= 0x80 && p[1] <= 0xBF) {
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF && p[1] >= (c == 0xE0 ? 0xA0 : 0x80) && p[1] <= (c == 0xED ? 0x9F : 0xBF) &&
                   p[2] >= 0x80 && p[2] <= 0xBF) {
            p += 3;
        } else {
            return false;
        }
    }
    return true;
}

// A path in a session's data tree: relative, no empty part, no "." part;
// what the protocol refuses beyond that ("..", links) it tells itself.
bool usablePath(const std::string& path, std::string& why) {
    if (path.empty()) {
        why = "no path";
        return false;
    }
    if (path[0] == '/') {
        why = "an absolute path: paths are relative to the session";
        return false;
    }
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part.empty() || part == ".") {
            why = "an empty or \".\" part in the path";
            return false;
        }
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7f) {
                why = "a control character in the path";
                return false;
            }
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    if (!carriedByProtocol(path)) {
        why = "the path is no UTF-8 of characters up to U+FFFF, which the command protocol's names carry";
        return false;
    }
    return true;
}

// ---- listing -----------------------------------------------------------

struct Entry {
    std::string path;
    long long size;
    bool dir;
};

void walk(const std::string& dir, const std::string& prefix, int depth, std::vector<Entry>& out) {
    DirPtr d = openDirectory(dir);
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d.get()))
        if (!dotOrDotDot(e->d_name)) names.emplace_back(e->d_name);
    d.reset();
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        if (out.size() >= kMaxListed) return;
        std::string full = dir + "/" + n, rel = prefix.empty() ? n : prefix + "/" + n;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        bool link = S_ISLNK(st.st_mode);
        // A linked file or tree is shown as what it leads to, but never walked:
        // it may be any part of the export directory.
        if (link && stat(full.c_str(), &st) != 0) continue;
        bool isDir = S_ISDIR(st.st_mode);
        out.push_back({rel, isDir ? 0 : static_cast<long long>(st.st_size), isDir});
        if (isDir && !link && depth < kMaxListDepth) walk(full, rel, depth + 1, out);
    }
}

// One numbered track of a session directory, as the burn walks them.
struct Track {
    int number;
    std::string kind;  // "data", "audio", "image" or "other"
    std::string file;  // its name in the session directory
    long long size;    // the file's bytes; 0 for a data tree
};

// CD audio: 44100 samples a second of two 16-bit channels.
constexpr long long kAudioBytesPerSecond = 44100 * 4;

// The tracks of a session directory in their order; track info files
// belong to their audio track and are no tracks of their own.
std::vector<Track> trackList(const std::string& dir) {
    std::vector<Track> out;
    DirPtr d = openDirectory(dir);
    if (!d) return out;
    while (struct dirent* e = readdir(d.get())) {
        std::string n = e->d_name;
        int number = 0;
        char rest[8] = "";
        if (n.rfind("track", 0) != 0 || sscanf(n.c_str(), "track%d%7s", &number, rest) < 1 || number <= 0) continue;
        std::string ext = rest;
        if (ext == ".inf") continue;
        struct stat st;
        // A linked track is what it leads to (linkTrack links suitable WAV files).
        if (stat((dir + "/" + n).c_str(), &st) != 0) continue;
        Track t{number, "other", n, 0};
        if (S_ISDIR(st.st_mode) && ext.empty())
            t.kind = "data";
        else if (ext == ".wav")
            t.kind = "audio";
        else if (ext == ".iso")
            t.kind = "image";
        if (!S_ISDIR(st.st_mode)) t.size = static_cast<long long>(st.st_size);
        out.push_back(t);
    }
    std::sort(out.begin(), out.end(), [](const Track& a, const Track& b) { return a.number < b.number; });
    return out;
}

json trackJson(const Track& t) {
    json seconds = nullptr;
    if (t.kind == "audio") {
        long long data = std::max(0LL, t.size - AudioToWAV::kHeaderSize);
        seconds = static_cast<double>(data * 100 / kAudioBytesPerSecond) / 100.0;
    }
    return {{"number", t.number}, {"kind", t.kind}, {"size", t.size}, {"seconds", seconds}};
}

json listing(const std::string& user, const std::string& name) {
    std::string dir = sessionDir(user, name);
    std::vector<Entry> entries;
    // The data trees are the session's tracks that are directories.
    DirPtr d = openDirectory(dir);
    std::vector<std::string> tracks;
    if (d)
        while (struct dirent* e = readdir(d.get())) {
            std::string n = e->d_name;
            if (n.rfind("track", 0) == 0 && n.find('.') == std::string::npos) tracks.push_back(n);
        }
    d.reset();
    std::sort(tracks.begin(), tracks.end());
    for (const std::string& t : tracks) {
        struct stat st;
        std::string path = dir + "/" + t;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(path, "", 0, entries);
    }
    json files = json::array();
    long long bytes = 0;
    for (const Entry& e : entries) {
        files.push_back({{"path", e.path}, {"size", e.size}, {"type", e.dir ? "dir" : "file"}});
        bytes += e.size;
    }
    json numbered = json::array();
    for (const Track& t : trackList(dir)) numbered.push_back(trackJson(t));
    // Open right now: an upload into it may still be arriving (and go again
    // if it is cut off), or a job burns it.
    Store* store = Store::get();
    bool open = store != nullptr && store->isActive(Store::makeSessionID(user.c_str(), name.c_str()));
    return {{"id", name}, {"files", files}, {"bytes", bytes}, {"tracks", numbered}, {"open", open}};
}

// ---- routes ------------------------------------------------------------

ApiAnswer readJson(ApiRequest& request, json& doc, bool& empty) {
    std::string body;
    bool tooLarge = false;
    if (!request.readWholeBody(body, kJsonLimit, tooLarge)) {
        if (tooLarge) return ApiAnswer::error(413, "a JSON body has at most 64 KiB", "too_large");
        return ApiAnswer::error(400, "the body ended before its Content-Length", "incomplete_body");
    }
    empty = body.find_first_not_of(" \t\r\n") == std::string::npos;
    if (empty) return ApiAnswer{};
    doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return ApiAnswer::error(400, "the body is no JSON", "bad_json");
    if (!doc.is_object()) return ApiAnswer::error(400, "the body must be a JSON object", "bad_type");
    return ApiAnswer{};
}

ApiAnswer createSession(ApiRequest& request) {
    ApiAnswer refusal;
    if (!needAccount(request, refusal)) return refusal;
    json doc;
    bool empty = true;
    ApiAnswer bad = readJson(request, doc, empty);
    if (bad.status != 200) return bad;
    std::string name;
    if (!empty) {
        for (auto& [field, value] : doc.items())
            if (field != "name") return ApiAnswer::error(400, "unknown field: " + field, "unknown_field");
        if (doc.contains("name")) {
            if (!doc["name"].is_string()) return ApiAnswer::error(400, "name must be a string", "bad_type");
            name = doc["name"].get<std::string>();
            if (request.caller.anonymous)
                return ApiAnswer::error(400, "an anonymous session gets a fresh name", "bad_value");
            if (!usableName(name))
                return ApiAnswer::error(400, "a session name has 1 to 40 letters, digits, '_' or '.', not first '.'",
                                        "bad_value");
        }
    }
    if (name.empty()) name = request.caller.anonymous ? freshAnonymousSessionName() : freshSessionName("api", 12);
    // newSession would empty a session of that name: an existing one is refused.
    if (sessionExists(ownerOf(request), name))
        return ApiAnswer::error(409, "a session of that name exists: " + name, "exists");
    auto session = openInternal(request, refusal);
    if (!session) return refusal;
    InternalSession::Reply reply = session->command("newSession " + encoded(name), kReplySeconds);
    if (!reply.ok) return refused(reply);
    reply = session->command("closeSession", kReplySeconds);
    finish(*session);
    if (!reply.ok) return refused(reply);
    return ApiAnswer::json(201, json{{"id", name}, {"files", json::array()}, {"bytes", 0}});
}

// The caller's session of the request, opened in a new internal session.
std::unique_ptr<InternalSession> ownSession(ApiRequest& request, ApiAnswer& refusal) {
    if (!needAccount(request, refusal)) return nullptr;
    const std::string& name = request.params["id"];
    // Another user's session is no different from none.
    if (!reachable(request, name)) {
        refusal = notFound(name);
        return nullptr;
    }
    auto session = openInternal(request, refusal);
    if (!session) return nullptr;
    InternalSession::Reply reply = session->command("openSession " + encoded(name), kReplySeconds);
    if (!reply.ok) {
        refusal = refused(reply);
        return nullptr;
    }
    return session;
}

ApiAnswer showSession(ApiRequest& request) {
    ApiAnswer refusal;
    if (!needAccount(request, refusal)) return refusal;
    const std::string& name = request.params["id"];
    if (!reachable(request, name)) return notFound(name);
    return ApiAnswer::json(200, listing(ownerOf(request), name));
}

ApiAnswer deleteSession(ApiRequest& request) {
    ApiAnswer refusal;
    if (!needAccount(request, refusal)) return refusal;
    const std::string& name = request.params["id"];
    if (!reachable(request, name)) return notFound(name);
    Store* store = Store::get();
    if (store == nullptr) return ApiAnswer::error(503, "the spool store is not available", "unavailable");
    try {
        store->removeInactiveSession(Store::makeSessionID(ownerOf(request).c_str(), name.c_str()));
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return ApiAnswer::error(409, e->getMessage(), "busy");
    }
    processLog()->log(3, String::tmp->append("API: session ")->append(name.c_str())->append(" deleted"));
    return ApiAnswer::json(200, json{{"id", name}, {"deleted", true}});
}

// The request's body, after the upload's command line, into the session. A
// body cut off ends the session as a command client's that went away in the
// middle of its bytes: the store drops what arrived (a track's decoder is
// stopped and the track taken out). False with the answer then.
bool streamBody(ApiRequest& request, InternalSession& session, long long length, const char* what, ApiAnswer& cutOff) {
    std::vector<char> piece(static_cast<size_t>(std::min<long long>(std::max(length, 1LL), kUploadPiece)));
    while (request.bodyRead() < length) {
        long n = request.readBody(piece.data(), static_cast<long>(piece.size()));
        if (n <= 0) {
            session.close();
            processLog()->log(
                3, String::tmp->append("API: ")->append(what)->append(" cut off after ")->append(request.bodyRead()));
            cutOff = ApiAnswer::error(400, "the body ended before its Content-Length", "incomplete_body");
            return false;
        }
        // A session that stopped reading answers on its own below.
        if (!session.sendBytes(piece.data(), static_cast<size_t>(n), kReplySeconds)) break;
    }
    return true;
}

ApiAnswer putFile(ApiRequest& request) {
    long long length = request.bodyLength();
    if (length < 0) return ApiAnswer::error(411, "an upload needs its Content-Length", "length_required");
    std::string path = request.params["path"], why;
    if (!usablePath(path, why)) return ApiAnswer::error(400, why, "bad_path");
    std::string line = "putFile " + encoded(path) + " " + std::to_string(length) + " 644 " +
                       std::to_string(static_cast<long long>(time(nullptr)));
    if (line.size() > kMaxLine) return ApiAnswer::error(400, "the path is too long", "bad_path");
    ApiAnswer refusal;
    auto session = ownSession(request, refusal);
    if (!session) return refusal;
    if (!session->sendLine(line, kReplySeconds)) return refused(InternalSession::Reply{false, true, "", {}});
    ApiAnswer cutOff;
    if (!streamBody(request, *session, length, "upload", cutOff)) return cutOff;
    InternalSession::Reply reply = session->readReply(kStoredSeconds);
    if (reply.ended) {
        session->close();
        return ApiAnswer::error(500, "the upload was not stored", "internal");
    }
    finish(*session);
    if (!reply.ok) return refused(reply);
    return ApiAnswer::json(201, json{{"path", path}, {"size", length}});
}

ApiAnswer putDir(ApiRequest& request) {
    std::string path = request.params["path"], why;
    if (!usablePath(path, why)) return ApiAnswer::error(400, why, "bad_path");
    std::string line = "mkdir " + encoded(path) + " 755 " + std::to_string(static_cast<long long>(time(nullptr)));
    if (line.size() > kMaxLine) return ApiAnswer::error(400, "the path is too long", "bad_path");
    ApiAnswer refusal;
    if (!needAccount(request, refusal)) return refusal;
    if (!reachable(request, request.params["id"])) return notFound(request.params["id"]);
    // A directory has no content: a body may only be empty JSON.
    json doc;
    bool empty = true;
    ApiAnswer bad = readJson(request, doc, empty);
    if (bad.status != 200) return bad;
    if (!empty && !doc.empty()) return ApiAnswer::error(400, "a directory takes no fields", "unknown_field");
    auto session = ownSession(request, refusal);
    if (!session) return refusal;
    InternalSession::Reply reply = session->command(line, kReplySeconds);
    finish(*session);
    if (!reply.ok) return refused(reply);
    return ApiAnswer::json(201, json{{"path", path}});
}

// The next audio track of the session: putTrack with the decoders of its
// type, so the protocol's conversion, limits and accounting apply. The
// protocol numbers tracks in the order they arrive, so the track goes after
// those the session holds.
ApiAnswer putTrack(ApiRequest& request) {
    for (const auto& [name, value] : request.query)
        if (name != "type") return ApiAnswer::error(400, "unknown query parameter " + name, "bad_query");
    auto typeIt = request.query.find("type");
    std::string type = typeIt == request.query.end() ? "" : typeIt->second;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type != "wav" && type != "mp3" && type != "ogg")
        return ApiAnswer::error(400, "the query's type must be wav, mp3 or ogg", "bad_value");
    long long length = request.bodyLength();
    if (length < 0) return ApiAnswer::error(411, "an upload needs its Content-Length", "length_required");
    if (length == 0) return ApiAnswer::error(400, "the track is empty", "bad_value");
    ApiAnswer refusal;
    auto session = ownSession(request, refusal);
    if (!session) return refusal;
    std::string dir = sessionDir(ownerOf(request), request.params["id"]);
    size_t before = trackList(dir).size();
    if (!session->sendLine("putTrack " + type + " " + std::to_string(length), kReplySeconds))
        return refused(InternalSession::Reply{false, true, "", {}});
    ApiAnswer cutOff;
    if (!streamBody(request, *session, length, "track upload", cutOff)) return cutOff;
    InternalSession::Reply reply = session->readReply(kStoredSeconds);
    if (reply.ended) {
        session->close();
        return ApiAnswer::error(500, "the track was not stored", "internal");
    }
    if (!reply.ok) {
        finish(*session);
        return refused(reply);
    }
    // The decoders finish with the session's close, which tells what they
    // made of the rest: a track without usable audio goes again there.
    reply = session->command("closeSession", kStoredSeconds);
    finish(*session);
    if (!reply.ok) return refused(reply);
    std::vector<Track> after = trackList(dir);
    if (after.size() != before + 1 || after.back().kind != "audio")
        return ApiAnswer::error(500, "the track was not stored", "internal");
    json stored = trackJson(after.back());
    stored["type"] = type;
    stored["uploaded"] = length;
    return ApiAnswer::json(201, stored);
}

// The label listWriters gives writer number, as setWriter takes it.
bool writerLabel(InternalSession& session, int number, std::string& label, ApiAnswer& refusal) {
    InternalSession::Reply reply = session.command("listWriters", kReplySeconds);
    if (!reply.ok) {
        refusal = refused(reply);
        return false;
    }
    std::string prefix = "HINT " + std::to_string(number) + " ";
    for (const std::string& l : reply.lines)
        if (l.rfind(prefix, 0) == 0) {
            label = l.substr(5);
            return true;
        }
    refusal = ApiAnswer::error(400, "no writer number " + std::to_string(number), "bad_value");
    return false;
}

ApiAnswer submitJob(ApiRequest& request) {
    std::string body;
    bool tooLarge = false;
    if (!request.readWholeBody(body, kJsonLimit, tooLarge)) {
        if (tooLarge) return ApiAnswer::error(413, "a JSON body has at most 64 KiB", "too_large");
        return ApiAnswer::error(400, "the body ended before its Content-Length", "incomplete_body");
    }
    ApiJobOptions options;
    std::string code, text;
    if (!ApiJobOptions::parse(body, options, code, text)) return ApiAnswer::error(400, text, code);
    ApiAnswer refusal;
    auto session = ownSession(request, refusal);
    if (!session) return refusal;
    // The burn takes the session's tracks as they come: audio tracks make an
    // audio CD, and what is asked for must be what the session holds.
    bool audio = false, other = false;
    for (const Track& t : trackList(sessionDir(ownerOf(request), request.params["id"])))
        (t.kind == "audio" ? audio : other) = true;
    if (options.audio && !audio) return ApiAnswer::error(400, "audio: the session holds no audio tracks", "bad_value");
    if (options.audio && other)
        return ApiAnswer::error(400, "audio: the session holds files besides its audio tracks", "bad_value");
    if (!options.audio && audio)
        return ApiAnswer::error(400, "the session holds audio tracks: burn them with audio true", "bad_value");
    std::vector<std::string> commands = options.commands();
    if (options.writer) {
        std::string label;
        if (!writerLabel(*session, *options.writer, label, refusal)) return refusal;
        // The label goes byte for byte as listed.
        commands.push_back("setWriter " + encoded(label));
    }
    for (const std::string& c : commands) {
        InternalSession::Reply reply = session->command(c, kReplySeconds);
        if (!reply.ok) {
            if (c.rfind("setPriority", 0) == 0 && contains(reply.text, "not permitted"))
                return ApiAnswer::error(403, reply.text, "forbidden");
            return refused(reply);
        }
    }
    if (!session->sendLine("burnSession", kReplySeconds)) return refused(InternalSession::Reply{false, true, "", {}});
    InternalSession::Reply early;
    std::string id = session->waitForJob(kJobIdSeconds, early);
    if (id.empty()) {
        if (!early.ended && !early.text.empty()) return refused(early);
        // The job may still run: it goes on as a client's whose answer is late.
        session->keepUntilReply();
        return ApiAnswer::error(500, "the job did not report its id", "internal");
    }
    // The job goes on with the session; nobody waits for its lines any more.
    session->keepUntilReply();
    processLog()->log(3, String::tmp->append("API: job ")->append(id.c_str())->append(" submitted"));
    std::optional<JobRecord> record = JobRegistry::instance().find(id);
    if (!record) return ApiAnswer::error(500, "the job is not in the registry", "internal");
    return ApiAnswer::json(202, ApiJobs::jobJson(*record));
}

// ---- the description ----------------------------------------------------

json ref(const char* name) { return {{"$ref", std::string("#/components/schemas/") + name}}; }

json jsonContent(const json& schema) { return {{"application/json", {{"schema", schema}}}}; }

json answer(const char* description, const json& schema) {
    return {{"description", description}, {"content", jsonContent(schema)}};
}

json errors(std::initializer_list<const char*> codes) {
    json r = json::object();
    for (const char* c : codes) r[c] = answer("see the error's code", ref("Error"));
    return r;
}

json idParameter() {
    return {{"name", "id"},
            {"in", "path"},
            {"required", true},
            {"description", "the session's name"},
            {"schema", {{"type", "string"}, {"pattern", "^[A-Za-z0-9_][A-Za-z0-9_.]{0,39}$"}}}};
}

json pathParameter() {
    return {{"name", "path"},
            {"in", "path"},
            {"required", true},
            {"description", "the path in the session, percent-encoded; may contain '/'"},
            {"schema", {{"type", "string"}}}};
}

void describe(ApiRouter::Routes& routes) {
    json& paths = routes.paths();
    json& schemas = routes.schemas();
    json entry = {{"type", "object"},
                  {"required", {"path", "size", "type"}},
                  {"additionalProperties", false},
                  {"properties",
                   {{"path", {{"type", "string"}}},
                    {"size", {{"type", "integer"}, {"minimum", 0}}},
                    {"type", {{"type", "string"}, {"enum", {"file", "dir"}}}}}}};
    schemas["SessionEntry"] = entry;
    json trackProperties = {
        {"number", {{"type", "integer"}, {"minimum", 1}}},
        {"kind", {{"type", "string"}, {"enum", {"data", "audio", "image", "other"}}}},
        {"size", {{"type", "integer"}, {"minimum", 0}, {"description", "bytes of the track's file (0 for data)"}}},
        {"seconds",
         {{"oneOf", {{{"type", "null"}}, {{"type", "number"}, {"minimum", 0}}}},
          {"description", "an audio track's playing time"}}}};
    schemas["SessionTrack"] = {{"type", "object"},
                               {"required", {"number", "kind", "size", "seconds"}},
                               {"additionalProperties", false},
                               {"properties", trackProperties}};
    json storedTrack = trackProperties;
    storedTrack["type"] = {{"type", "string"}, {"enum", {"wav", "mp3", "ogg"}}};
    storedTrack["uploaded"] = {{"type", "integer"}, {"minimum", 1}, {"description", "the body's bytes"}};
    schemas["StoredTrack"] = {{"type", "object"},
                              {"required", {"number", "kind", "size", "seconds", "type", "uploaded"}},
                              {"additionalProperties", false},
                              {"properties", storedTrack}};
    schemas["Session"] = {
        {"type", "object"},
        {"required", {"id", "files", "bytes"}},
        {"additionalProperties", false},
        {"properties",
         {{"id", {{"type", "string"}}},
          {"files", {{"type", "array"}, {"items", ref("SessionEntry")}}},
          {"bytes", {{"type", "integer"}, {"minimum", 0}}},
          {"tracks",
           {{"type", "array"},
            {"items", ref("SessionTrack")},
            {"description", "the session's tracks in the order they are burnt"}}},
          {"open",
           {{"type", "boolean"},
            {"description", "open right now: an upload may still be arriving, or a job burns it"}}}}}};
    schemas["SessionNew"] = {
        {"type", "object"}, {"additionalProperties", false}, {"properties", {{"name", idParameter()["schema"]}}}};
    schemas["SessionDeleted"] = {{"type", "object"},
                                 {"required", {"id", "deleted"}},
                                 {"additionalProperties", false},
                                 {"properties", {{"id", {{"type", "string"}}}, {"deleted", {{"const", true}}}}}};
    schemas["StoredFile"] = {{"type", "object"},
                             {"required", {"path", "size"}},
                             {"additionalProperties", false},
                             {"properties", {{"path", {{"type", "string"}}}, {"size", {{"type", "integer"}}}}}};
    schemas["StoredDir"] = {{"type", "object"},
                            {"required", {"path"}},
                            {"additionalProperties", false},
                            {"properties", {{"path", {{"type", "string"}}}}}};
    auto nullableInt = [](int low, int high) {
        return json{{"oneOf", {{{"type", "null"}}, {{"type", "integer"}, {"minimum", low}, {"maximum", high}}}}};
    };
    schemas["JobOptions"] = {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"medium", {{"type", "string"}, {"description", "as setMedium takes it: CD-R, DVD+RW, BD-R DL, ..."}}},
          {"copies", {{"type", "integer"}, {"minimum", 1}, {"maximum", 99}}},
          {"verify", {{"type", "boolean"}}},
          {"writer", nullableInt(1, 99)},
          {"volume", {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}}},
          {"close", {{"type", "boolean"}, {"description", "false leaves the disc open for another session"}}},
          {"audio",
           {{"type", "boolean"},
            {"description", "true burns the session's audio tracks as an audio CD (medium CD-R or CD-RW, no volume)"}}},
          {"priority", {{"type", "integer"}, {"minimum", 0}, {"maximum", 9}}}}}};

    json session = json::object();
    session["get"] = {{"summary", "The files of a session"},
                      {"responses", {{"200", answer("the session", ref("Session"))}}}};
    session["delete"] = {{"summary", "Removes a session and its files"},
                         {"responses", {{"200", answer("removed", ref("SessionDeleted"))}}}};
    session["delete"]["responses"].update(errors({"409"}));
    // The path's parameters go with each operation: every key of a path
    // item is taken for an operation.
    for (auto& [method, operation] : session.items()) operation["parameters"] = json::array({idParameter()});
    paths["/api/v1/sessions/{id}"] = session;

    paths["/api/v1/sessions"]["post"] = {
        {"summary", "A new session of the caller's (a fresh name unless one is given)"},
        {"requestBody", {{"required", false}, {"content", jsonContent(ref("SessionNew"))}}},
        {"responses", {{"201", answer("the session", ref("Session"))}}}};
    paths["/api/v1/sessions"]["post"]["responses"].update(errors({"409", "413", "503", "507"}));

    json file = json::object();
    file["put"] = {
        {"summary", "Stores the body as a file of the session (Content-Length required)"},
        {"requestBody",
         {{"required", true},
          {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}}},
        {"responses", {{"201", answer("stored", ref("StoredFile"))}}}};
    file["put"]["responses"].update(errors({"409", "411", "503", "507"}));
    file["put"]["parameters"] = json::array({idParameter(), pathParameter()});
    paths["/api/v1/sessions/{id}/files/{path}"] = file;

    json dir = json::object();
    dir["put"] = {{"summary", "Makes a directory in the session"},
                  {"responses", {{"201", answer("made", ref("StoredDir"))}}}};
    dir["put"]["responses"].update(errors({"409", "503", "507"}));
    dir["put"]["parameters"] = json::array({idParameter(), pathParameter()});
    paths["/api/v1/sessions/{id}/dirs/{path}"] = dir;

    json track = json::object();
    track["post"] = {
        {"summary", "Stores the body as the session's next audio track, decoded to CD audio (Content-Length required)"},
        {"parameters", json::array({idParameter(),
                                    {{"name", "type"},
                                     {"in", "query"},
                                     {"required", true},
                                     {"schema", {{"type", "string"}, {"enum", {"wav", "mp3", "ogg"}}}}}})},
        {"requestBody",
         {{"required", true},
          {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}}},
        {"responses", {{"201", answer("stored", ref("StoredTrack"))}}}};
    track["post"]["responses"].update(errors({"409", "411", "503", "507"}));
    paths["/api/v1/sessions/{id}/tracks"] = track;

    json jobs = json::object();
    jobs["post"] = {{"summary", "Burns the session: the job runs on when the caller goes away"},
                    {"requestBody", {{"required", false}, {"content", jsonContent(ref("JobOptions"))}}},
                    {"responses", {{"202", answer("the job", ref("Job"))}}}};
    jobs["post"]["responses"].update(errors({"409", "413", "503", "507"}));
    jobs["post"]["parameters"] = json::array({idParameter()});
    paths["/api/v1/sessions/{id}/jobs"] = jobs;
}

}  // namespace

void addSessionRoutes(ApiRouter::Routes& routes) {
    routes.add("POST", "/api/v1/sessions", &createSession);
    routes.add("GET", "/api/v1/sessions/{id}", &showSession);
    routes.add("DELETE", "/api/v1/sessions/{id}", &deleteSession);
    routes.add("PUT", "/api/v1/sessions/{id}/files/{path*}", &putFile);
    routes.add("PUT", "/api/v1/sessions/{id}/dirs/{path*}", &putDir);
    routes.add("POST", "/api/v1/sessions/{id}/tracks", &putTrack);
    routes.add("POST", "/api/v1/sessions/{id}/jobs", &submitJob);
    describe(routes);
}
