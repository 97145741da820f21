/*
 * Matches API requests to routes, works out the caller where a route needs one, runs the handler
 * and writes its answer. The route table is built once, on first use, and both the matching and
 * the OpenAPI text are drawn from it. A request comes in through serve, or through route when
 * there is no connection; both fill in the query and pass to dispatch, which returns errors as
 * ordinary answers. Handlers pull the body through the request itself, which counts the bytes
 * already taken, so a body can be read only once.
 */
#include "web/ApiRouter.h"

#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/MarkableInputStream.h"
#include "foundation/PrintWriter.h"
#include "sys/Socket.h"
#include "web/ApiAuth.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

using nlohmann::json;

namespace {

constexpr const char* kPrefix = "/api/v1";
// A body's peer may pause this long between two pieces.
constexpr int kBodySilenceSeconds = 60;

// Splits before any decoding, so an escaped slash (%2F) stays inside its part. Empty parts are
// kept: "/api/v1/jobs/" gives "api", "v1", "jobs" and "", four parts, and so does not match a
// three-part pattern. An empty path gives no parts.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 1;  // after the leading '/'
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return parts;
}

// Returns -1 for anything that is not a hex digit; decode relies on that to reject an escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Pairs are cut at '&' and '=' before decoding, so an escaped separator can be part of a value.
// "a=1&b&a=2" gives a="2" and b="": the last duplicate wins and a name without '=' gets an empty
// value. A pair with a malformed escape is dropped without failing the request.
std::map<std::string, std::string> parseQuery(const std::string& target) {
    std::map<std::string, std::string> query;
    size_t q = target.find('?');
    if (q == std::string::npos) return query;
    std::string text = target.substr(q + 1);
    size_t at = 0;
    while (at <= text.size()) {
        size_t amp = text.find('&', at);
        std::string pair = text.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        size_t eq = pair.find('=');
        std::string name, value;
        if (!pair.empty() && ApiRouter::decode(pair.substr(0, eq), name, true) &&
            (eq == std::string::npos || ApiRouter::decode(pair.substr(eq + 1), value, true)))
            query[name] = value;
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return query;
}

}  // namespace

json ApiRouter::openapiDocument() {
    // Copies of the shared tables: the additions below go into this document only and leave the
    // route table as it was registered.
    json schemas = *all().docSchemas;
    schemas["Error"] = {{"type", "object"},
                        {"required", {"error", "code"}},
                        {"additionalProperties", false},
                        {"properties", {{"error", {{"type", "string"}}}, {"code", {{"type", "string"}}}}}};
    json paths = *all().docPaths;
    paths["/api/v1/openapi.json"]["get"] = {
        {"summary", "This description"},
        {"security", json::array()},
        {"responses",
         {{"200",
           {{"description", "the OpenAPI document"},
            {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}}}};
    // Every operation may fail in the ways every route fails.
    json errorContent = {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}};
    for (auto& [path, item] : paths.items())
        for (auto& [method, operation] : item.items()) {
            // A reference into the copied paths, so the codes are added in place. A response that
            // a route described itself is kept; only absent codes are filled in.
            json& responses = operation["responses"];
            for (const char* code : {"400", "401", "403", "404", "405", "429", "500"})
                if (!responses.contains(code))
                    responses[code] = {{"description", "see the error's code"}, {"content", errorContent}};
        }
    return {{"openapi", "3.1.0"},
            {"info", {{"title", "Burnerd API"}, {"version", BURNERD_VERSION}}},
            {"security", {{{"basic", json::array()}}, {{"bearer", json::array()}}}},
            {"paths", paths},
            {"components",
             {{"schemas", schemas},
              {"securitySchemes",
               {{"basic", {{"type", "http"}, {"scheme", "basic"}}},
                {"bearer", {{"type", "http"}, {"scheme", "bearer"}}}}}}}};
}

// ---- the request -----------------------------------------------------

std::string ApiRequest::header(const char* lowerName) const {
    return head != nullptr ? head->header(lowerName) : std::string();
}

long long ApiRequest::bodyLength() const { return head != nullptr ? head->bodyLength : -1; }

// Bytes come from two places: the stream's own buffer, which may already hold the start of the
// body, and the socket. The socket may be read directly only while that buffer is empty, otherwise
// later bytes would overtake earlier ones. Each successful path adds to bodyDone, which is what
// makes the next call stop at the declared length.
long ApiRequest::readBody(char* to, long max) {
    long long length = bodyLength();
    if (length < 0 || bodyDone >= length || max <= 0) return 0;
    if (socket == nullptr) return -1;
    // Never asks for more than the rest of the body: with a length of 1000 and 900 already read, a
    // max of 4096 becomes 100.
    if (max > length - bodyDone) max = (long)(length - bodyDone);
    MarkableInputStream* in = socket->getInputStream();
    if (in->available() == 0) {
        // What has arrived is taken at once; the wait below is for a body
        // that is slower than its reader (a large upload is mostly the former).
        ssize_t ready;
        do {
            ready = recv(socket->getFd(), to, (size_t)max, MSG_DONTWAIT);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) {
            bodyDone += ready;
            return (long)ready;
        }
        if (ready == 0) return -1;  // ended before its length
    }
    // Reached with an empty buffer when recv had nothing yet or failed. The time limit starts anew
    // with each wait, so it bounds the silence between pieces and not the whole transfer.
    if (in->available() == 0) {
        struct pollfd p = {socket->getFd(), POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, kBodySilenceSeconds * 1000);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return -1;  // silent beyond the limit
    }
    long n = in->readSome(to, max);
    if (n <= 0) return -1;  // ended before its length
    bodyDone += n;
    return n;
}

// Must be the body's first reader: it expects the full declared length, so after an earlier
// readBody the bytes run out and it returns false. A request without a length counts as an empty
// body and succeeds.
bool ApiRequest::readWholeBody(std::string& text, size_t limit, bool& tooLarge) {
    tooLarge = false;
    text.clear();
    long long length = bodyLength();
    if (length < 0) length = 0;
    // Checked before the resize, so a huge declared length is refused without allocating memory
    // for it.
    if ((unsigned long long)length > limit) {
        tooLarge = true;
        return false;
    }
    text.resize((size_t)length);
    size_t got = 0;
    while ((long long)got < length) {
        long n = readBody(&text[got], (long)(length - (long long)got));
        // Here text already has its full size but is only partly filled, so its content must not
        // be used after false.
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

// ---- answers ---------------------------------------------------------

ApiAnswer ApiAnswer::json(int status, const nlohmann::json& body) {
    ApiAnswer a;
    a.status = status;
    // Texts from requests or files may hold any bytes: never let them break the JSON.
    a.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return a;
}

ApiAnswer ApiAnswer::error(int status, const std::string& text, const std::string& code) {
    ApiAnswer a;
    a.status = status;
    a.body = ApiRouter::error(text, code);
    return a;
}

// ---- routes ----------------------------------------------------------

ApiRouter::Routes::Routes()
    : docPaths(std::make_unique<json>(json::object())), docSchemas(std::make_unique<json>(json::object())) {}
ApiRouter::Routes::~Routes() = default;

// Registration order matters: when several patterns fit the same path and method, dispatch takes
// the one added first.
void ApiRouter::Routes::add(const char* method, const char* pattern, Handler handler, bool open) {
    Route r;
    r.method = method;
    r.parts = splitPath(pattern);
    if (!r.parts.empty()) {
        std::string& last = r.parts.back();
        if (last.size() > 3 && last.front() == '{' && last.compare(last.size() - 2, 2, "*}") == 0) {
            r.rest = true;
            // Drops the star and sets the flag instead, so that dispatch sees an ordinary
            // parameter: "{name*}" has 7 characters, substr(1, 4) is "name", and the part becomes
            // "{name}".
            last = "{" + last.substr(1, last.size() - 3) + "}";
        }
    }
    r.handler = std::move(handler);
    r.open = open;
    list.push_back(std::move(r));
}

json& ApiRouter::Routes::paths() { return *docPaths; }
json& ApiRouter::Routes::schemas() { return *docSchemas; }

const ApiRouter::Routes& ApiRouter::all() {
    struct All {
        Routes r;
        All() {
            r.add(
                "GET", "/api/v1/openapi.json",
                [](ApiRequest&) {
                    // The document is fetched when a request comes, not here: building it calls
                    // all(), which must not be entered again while this constructor is still
                    // running.
                    ApiAnswer a;
                    a.body = ApiRouter::openapi();
                    return a;
                },
                true);
            // One line per group of resources.
            addWriterRoutes(r);
            addJobRoutes(r);
            addWhoamiRoutes(r);
            addSessionRoutes(r);
            addLimitRoutes(r);
        }
    };
    // Never destroyed: a request may still be routed while exit() runs.
    static const All* routes = new All();
    return routes->r;
}

// The slash is required after the prefix, so "/api/v1?x=1" and "/api/v1/jobs" belong to the API
// but "/api/v10" does not.
bool ApiRouter::handles(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    return path == kPrefix || path.rfind(std::string(kPrefix) + "/", 0) == 0;
}

std::string ApiRouter::error(const std::string& text, const std::string& code) {
    // Texts from the request may hold any bytes: never let them break the JSON.
    return json{{"error", text}, {"code", code}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ApiRouter::decode(const std::string& text, std::string& out, bool query) {
    out.clear();
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '%') {
            // Both digits must be present: in "%4" the index 0 + 2 reaches the size 2 and the text
            // is refused. "%41" gives 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= text.size()) return false;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = (char)(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && query) {
            c = ' ';
        }
        // Tested after decoding, so it catches "%00" as well as a raw NUL. On failure out holds
        // the part decoded so far.
        if (c == '\0') return false;
        out += c;
    }
    return true;
}

bool ApiRouter::identify(ApiRequest& request, ApiAnswer& refusal) {
    ApiAuth::Outcome o = ApiAuth::identify(request.header("authorization"), request.peer, request.tls);
    if (o.status == 200) {
        request.caller = o.caller;
        return true;
    }
    // Leaves the request with an anonymous caller without rights, whatever it held before.
    request.caller = ApiCaller{};
    refusal = ApiAnswer::error(o.status, o.text, o.code);
    if (o.challenge) refusal.headers.push_back(ApiAuth::kChallenge);
    return false;
}

ApiAnswer ApiRouter::dispatch(ApiRequest& request) {
    std::vector<std::string> parts = splitPath(request.path);
    const Routes::Route* match = nullptr;
    std::string allowed;
    std::map<std::string, std::string> params;
    bool badEscape = false;
    // The loop goes on after a match, because the methods of every route that fits the path are
    // gathered for a possible 405 answer.
    for (const Routes::Route& r : all().list) {
        if (r.rest ? parts.size() < r.parts.size() : parts.size() != r.parts.size()) continue;
        std::map<std::string, std::string> found;
        bool same = true;
        for (size_t i = 0; i < r.parts.size() && same; i++) {
            const std::string& want = r.parts[i];
            if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
                std::string raw = parts[i];
                // The last part takes everything left, joined again with slashes before decoding:
                // remaining parts "a" and "b" give "a/b".
                if (r.rest && i + 1 == r.parts.size())
                    for (size_t j = i + 1; j < parts.size(); j++) raw += "/" + parts[j];
                std::string value;
                // A parameter never matches an empty part, so "/api/v1/jobs/" does not reach a
                // "{id}" route with an empty id.
                if (raw.empty()) {
                    same = false;
                } else if (!decode(raw, value, false)) {
                    badEscape = true;
                    same = false;
                } else {
                    found[want.substr(1, want.size() - 2)] = value;
                }
            } else {
                // Fixed parts are compared undecoded and with case.
                same = want == parts[i];
            }
        }
        if (!same) continue;
        // HEAD runs the GET handler; serve then writes the head alone.
        bool methodFits = r.method == request.method || (r.method == "GET" && request.method == "HEAD");
        if (!allowed.empty()) allowed += ", ";
        allowed += r.method == "GET" ? "GET, HEAD" : r.method;
        if (methodFits && match == nullptr) {
            match = &r;
            params = found;
        }
    }
    if (match == nullptr) {
        if (!allowed.empty()) {
            ApiAnswer a = ApiAnswer::error(405, "method " + request.method + " not allowed on " + request.path,
                                           "method_not_allowed");
            a.allow = allowed;
            return a;
        }
        // Reported only when no route fitted the path, since another pattern may match the same
        // text literally.
        if (badEscape) return ApiAnswer::error(400, "malformed escape in " + request.path, "bad_path");
        return ApiAnswer::error(404, "no such resource: " + request.path, "not_found");
    }
    request.params = params;
    // For an open route the caller is not looked up at all, so its handler sees whatever the
    // request held, by default an anonymous caller.
    if (!match->open) {
        ApiAnswer refusal;
        if (!identify(request, refusal)) return refusal;
    }
    try {
        // Handler failures become a 500 answer here, both the program's exceptions, thrown as
        // pointers, and standard ones, such as those of the JSON library.
        return match->handler(request);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return ApiAnswer::error(500, e->getMessage(), "internal");
    } catch (const std::exception& e) {
        return ApiAnswer::error(500, e.what(), "internal");
    }
}

// With no head and no socket, headers read as empty and the body as absent.
ApiAnswer ApiRouter::route(const std::string& method, const std::string& target) {
    ApiRequest request;
    request.method = method;
    request.path = target.substr(0, target.find('?'));
    request.query = parseQuery(target);
    return dispatch(request);
}

void ApiRouter::serve(ApiRequest& request) {
    if (request.head != nullptr) request.query = parseQuery(request.head->uri.str());
    ApiAnswer a = dispatch(request);
    // A streamed answer is already on the connection: a second head would corrupt it. Such a
    // request is not logged here either.
    if (a.streamed) return;
    HTTPResponse response;
    response.setStatus(a.status);
    response.setBody(a.body, a.contentType.c_str());
    if (!a.allow.empty()) response.allowHeader.set(("Allow: " + a.allow + "\r\n").c_str());
    for (const std::string& h : a.headers) response.extraHeaders += h + "\r\n";
    if (request.method == "HEAD")
        response.writeHead(request.out);
    else
        response.send(request.out);
    if (request.head != nullptr && request.socket != nullptr) logAccess(request.head, request.socket, &response);
}

const std::string& ApiRouter::openapi() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::string* text = new std::string(openapiDocument().dump(1));
    return *text;
}
