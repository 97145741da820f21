#pragma once
// The client's side of the server's JSON API (/api/v1/ on the server's
// port): one HTTP/1.0 request per connection, plain or over TLS with the
// same settings as the command sessions over SSL, Basic credentials when a
// user is given, and a time limit on every wait.
#include "net/Connection.h"
#include "net/Endpoint.h"
#include "net/Http.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace discloom {

class ApiClient {
public:
    // authorization: the whole header value ("Basic ..."), empty for none.
    ApiClient(Endpoint endpoint, TlsOptions tls, std::string authorization, Millis timeout);

    // The largest answer taken whole (a job listing of many jobs fits).
    static constexpr std::size_t kMaxBody = 16 << 20;

    // One request with a body of JSON (or nothing); any status.
    HttpResponse request(const std::string& method, const std::string& target, const std::string& body = "");
    // A request whose answer must have one of the statuses ok and carry
    // JSON; an error answer throws ServerError with what and the server's
    // text, a malformed one ProtocolError.
    nlohmann::json call(const std::string& method, const std::string& target, const std::string& body,
                        std::initializer_list<int> ok, const std::string& what);
    // PUT of a local file as the body, in pieces; progress gets the bytes
    // sent so far.
    nlohmann::json putFile(const std::string& target, const std::string& localPath, long long size,
                           const std::function<void(long long)>& progress, const std::string& what);
    // The same with another method (POST of an audio track).
    nlohmann::json sendFile(const std::string& method, const std::string& target, const std::string& localPath,
                            long long size, const std::function<void(long long)>& progress, const std::string& what);
    // Sends a GET for an event stream; on a 200 answer of type
    // text/event-stream the connection then holds the stream to be read
    // line by line. Any other answer throws as call does.
    std::unique_ptr<Connection> openStream(const std::string& target, const std::string& what);

    // The text of an error answer ({"error": ..., "code": ...}), or the
    // status line when the body holds none.
    static std::string errorText(const HttpResponse& r);

private:
    std::unique_ptr<Connection> connect();
    std::string head(const std::string& method, const std::string& target, long long bodyLength,
                     const std::string& contentType) const;
    HttpHead readHead(Connection& c);
    HttpResponse readAnswer(Connection& c);
    void readBody(Connection& c, HttpResponse& r);
    nlohmann::json checked(const HttpResponse& r, std::initializer_list<int> ok, const std::string& what);

    Endpoint endpoint_;
    TlsOptions tls_;
    std::string authorization_;
    Millis timeout_;
};

}  // namespace discloom
