#pragma once
// The JSON API under /api/v1/: one request per connection, every answer
// application/json (the events stream excepted), errors as
// {"error": TEXT, "code": WORD}. Each group of resources lives in a file of
// its own (ApiWriters.cpp, ...) that adds its routes and its part of the
// OpenAPI description; ApiRouter matches a request to a route, decides who
// the caller is and writes the answer.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class HTTPRequest;
class MarkableInputStream;
class PrintWriter;
class Socket;

// Who sent a request (see ApiRouter::identify).
struct ApiCaller {
    std::string user;  // the account; empty for an anonymous caller
    bool anonymous = true;
    bool admin = false;
};

// One request as a route sees it.
class ApiRequest {
public:
    std::string method;  // upper case
    std::string path;    // the target without its query
    // The route's {name} parts of the path, percent-decoded.
    std::map<std::string, std::string> params;
    // The query's name=value pairs, percent-decoded.
    std::map<std::string, std::string> query;
    const HTTPRequest* head = nullptr;
    std::string peer;  // the peer's address
    bool tls = false;  // whether the connection is HTTPS
    ApiCaller caller;

    // The connection, for a body read piece by piece and for a streamed answer.
    Socket* socket = nullptr;
    PrintWriter* out = nullptr;

    // A header's value (name in lower case), "" when absent.
    std::string header(const char* lowerName) const;
    // The body's length from Content-Length; -1 when the head had none.
    long long bodyLength() const;
    // Up to max bytes of the body that are still to come; 0 at its end (the
    // length read), -1 when the peer ended it early or stayed silent beyond
    // the time limit of a body.
    long readBody(char* to, long max);
    // The whole body into text when it has at most limit bytes; false
    // otherwise (too large, cut off or late; `tooLarge` says which).
    bool readWholeBody(std::string& text, size_t limit, bool& tooLarge);
    long long bodyRead() const { return bodyDone; }

private:
    long long bodyDone = 0;
};

// The answer of a route.
struct ApiAnswer {
    int status = 200;
    std::string body;  // JSON text (or the type below)
    std::string contentType = "application/json";
    std::string allow;                 // the methods a 405 answer names
    std::vector<std::string> headers;  // further "Name: value" lines
    // The route wrote its answer to the connection itself (a stream).
    bool streamed = false;

    static ApiAnswer json(int status, const nlohmann::json& body);
    static ApiAnswer error(int status, const std::string& text, const std::string& code);
};

class ApiRouter {
public:
    using Answer = ApiAnswer;
    using Handler = std::function<ApiAnswer(ApiRequest&)>;

    // What a group of resources adds: its routes and its part of the
    // description (paths and component schemas).
    struct Routes {
        // pattern: "/api/v1/jobs/{id}"; a last part "{name*}" takes the rest
        // of the path, slashes included. open: no caller needed (anonymous
        // use off or not).
        void add(const char* method, const char* pattern, Handler handler, bool open = false);
        nlohmann::json& paths();
        nlohmann::json& schemas();
        struct Route {
            std::string method;
            std::vector<std::string> parts;
            bool rest = false;
            Handler handler;
            bool open = false;
        };
        std::vector<Route> list;
        std::unique_ptr<nlohmann::json> docPaths, docSchemas;
        Routes();
        ~Routes();
    };

    // Whether the request target belongs to the API ("/api/v1" and below).
    static bool handles(const std::string& target);
    // Answers one request on its connection: the route's answer, or an
    // error for an unknown path, a wrong method or a caller refused.
    static void serve(ApiRequest& request);
    // The answer to a request without a body (the unit tests' way in).
    static ApiAnswer route(const std::string& method, const std::string& target);
    // The OpenAPI 3 description of the API.
    static const std::string& openapi();
    // An error answer's body.
    static std::string error(const std::string& text, const std::string& code);
    // Percent-decoding of a path part or a query value ('+' stays itself in
    // a path); false for a malformed escape or a NUL byte.
    static bool decode(const std::string& text, std::string& out, bool query);
    // Who the caller is; an error answer when they are refused.
    static bool identify(ApiRequest& request, ApiAnswer& refusal);

private:
    static const Routes& all();
    static nlohmann::json openapiDocument();
    static ApiAnswer dispatch(ApiRequest& request);
};

// The groups of resources (each in its own file).
void addWriterRoutes(ApiRouter::Routes& routes);
void addJobRoutes(ApiRouter::Routes& routes);
void addWhoamiRoutes(ApiRouter::Routes& routes);
// /api/v1/sessions: sessions of the spool store, their files and their jobs.
void addSessionRoutes(ApiRouter::Routes& routes);
void addLimitRoutes(ApiRouter::Routes& routes);
