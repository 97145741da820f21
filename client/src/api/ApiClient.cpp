/*
 * Sends HTTP requests to the server and turns the answers into JSON or exceptions. A request opens
 * its own connection with connect, writes the text built by head and, where there is one, a body,
 * then reads the answer through readHead and readBody. checked compares the status with what the
 * caller accepts and parses the body; call and sendFile return its result, while openStream leaves
 * the body of a good answer unread on the connection. The object holds settings only, so requests
 * depend on no earlier one.
 */
#include "api/ApiClient.h"

#include "protocol/Errors.h"
#include "session/Interrupt.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace discloom {

ApiClient::ApiClient(Endpoint endpoint, TlsOptions tls, std::string authorization, Millis timeout)
    : endpoint_(std::move(endpoint)),
      tls_(std::move(tls)),
      authorization_(std::move(authorization)),
      timeout_(timeout) {}

std::unique_ptr<Connection> ApiClient::connect() {
    auto c = Connection::open(endpoint_, timeout_);
    // The server takes a first byte of a TLS handshake as HTTPS.
    if (tls_.enabled) c->startTls(tls_, endpoint_.host, timeout_);
    return c;
}

// A bodyLength of -1 means no body and leaves out both body headers; 0 is a body of no bytes and
// is announced as Content-Length: 0. The blank line added at the return ends the head.
std::string ApiClient::head(const std::string& method, const std::string& target, long long bodyLength,
                            const std::string& contentType) const {
    std::string h = method + " " + target + " HTTP/1.0\r\n";
    // A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
    // from the port's: host ::1 and port 8080 give "[::1]:8080".
    bool v6 = endpoint_.host.find(':') != std::string::npos;
    h += "Host: " + (v6 ? "[" + endpoint_.host + "]" : endpoint_.host) + ":" + std::to_string(endpoint_.port) + "\r\n";
    h += "User-Agent: discloom/" DISCLOOM_VERSION "\r\n";
    h += "Accept: application/json, text/event-stream\r\n";
    if (!authorization_.empty()) h += "Authorization: " + authorization_ + "\r\n";
    if (bodyLength >= 0) {
        h += "Content-Type: " + contentType + "\r\n";
        h += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    }
    return h + "\r\n";
}

// Collects lines up to the first blank one after the status line. The time limit is for each line,
// not for the whole head.
HttpHead ApiClient::readHead(Connection& c) {
    std::vector<std::string> lines;
    for (;;) {
        std::string l;
        if (!c.readLine(l, timeout_)) throw ConnectionError("timed out waiting for the answer of " + c.peer());
        if (l.empty()) {
            if (lines.empty()) continue;  // stray blank lines before a status line
            break;
        }
        if (l.size() > kMaxHeadLine) throw ProtocolError("the server sent a header line that is too long");
        lines.push_back(std::move(l));
        if (lines.size() > kMaxHeadLines) throw ProtocolError("the server's answer has too many header lines");
    }
    return parseHttpHead(lines);
}

HttpResponse ApiClient::readAnswer(Connection& c) {
    HttpResponse r;
    r.head = readHead(c);
    readBody(c, r);
    return r;
}

void ApiClient::readBody(Connection& c, HttpResponse& r) {
    if (auto length = r.head.contentLength()) {
        // Tested before the resize, so an announced length cannot make the client reserve more
        // than kMaxBody, which is 16777216 bytes. A negative number would turn into a huge one in
        // the cast and fail here too.
        if (static_cast<unsigned long long>(*length) > kMaxBody)
            throw ProtocolError("the server's answer is larger than " + std::to_string(kMaxBody) + " bytes");
        r.body.resize(static_cast<std::size_t>(*length));
        try {
            c.readExact(r.body.data(), r.body.size(), timeout_);
        } catch (const ConnectionError& e) {
            // Stays a ConnectionError, because sendFile catches that type when it tries to read an
            // early answer.
            throw ConnectionError(std::string("the server's answer was cut off: ") + e.what());
        }
        return;
    }
    // Without a Content-Length the body lasts until the server closes the connection, as HTTP/1.0
    // has it.
    char buf[16384];
    for (;;) {
        std::size_t n = c.readSome(buf, sizeof buf, timeout_);
        if (n == 0) break;
        // Counted before the append, so the body never grows past the limit.
        if (r.body.size() + n > kMaxBody)
            throw ProtocolError("the server's answer is larger than " + std::to_string(kMaxBody) + " bytes");
        r.body.append(buf, n);
    }
}

HttpResponse ApiClient::request(const std::string& method, const std::string& target, const std::string& body) {
    auto c = connect();
    // POST and PUT announce a length even when the body is empty, as for the directories
    // burnDetached makes. A GET or DELETE without a body passes -1 and sends no body headers.
    bool withBody = !body.empty() || method == "POST" || method == "PUT";
    std::string h = head(method, target, withBody ? static_cast<long long>(body.size()) : -1, "application/json");
    c->writeAll(h.data(), h.size(), timeout_);
    if (!body.empty()) c->writeAll(body.data(), body.size(), timeout_);
    return readAnswer(*c);
}

std::string ApiClient::errorText(const HttpResponse& r) {
    // The last argument turns parse exceptions off: a body that is not JSON gives a discarded
    // value, which is no object, and the status is used instead, for example "404 Not Found".
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
    return std::to_string(r.head.status) + (r.head.reason.empty() ? "" : " " + r.head.reason);
}

nlohmann::json ApiClient::checked(const HttpResponse& r, std::initializer_list<int> ok, const std::string& what) {
    if (std::find(ok.begin(), ok.end(), r.head.status) == ok.end()) {
        std::string text = errorText(r);
        // A 404 that does not come as JSON is taken as a server without the API. rfind from
        // position 0 tests the beginning only, so "application/json; charset=utf-8" counts as
        // JSON.
        if (r.head.status == 404 && r.head.header("content-type").rfind("application/json", 0) != 0)
            text = "the server has no JSON API (" + text + ")";
        throw ServerError(what + ": " + text);
    }
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    // Arrays and bare values are refused as well, so callers can look up fields at once.
    if (j.is_discarded() || !j.is_object()) throw ProtocolError(what + ": the server's answer is no JSON object");
    return j;
}

nlohmann::json ApiClient::call(const std::string& method, const std::string& target, const std::string& body,
                               std::initializer_list<int> ok, const std::string& what) {
    return checked(request(method, target, body), ok, what);
}

nlohmann::json ApiClient::putFile(const std::string& target, const std::string& localPath, long long size,
                                  const std::function<void(long long)>& progress, const std::string& what) {
    return sendFile("PUT", target, localPath, size, progress, what);
}

nlohmann::json ApiClient::sendFile(const std::string& method, const std::string& target, const std::string& localPath,
                                   long long size, const std::function<void(long long)>& progress,
                                   const std::string& what) {
    // Opened before connecting, so an unreadable file is reported without a connection to the
    // server.
    int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw LocalError("cannot read " + localPath + ": " + std::strerror(errno));
    // Closes the file on every way out, the exceptions below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto c = connect();
    std::string h = head(method, target, size, "application/octet-stream");
    c->writeAll(h.data(), h.size(), timeout_);
    std::vector<char> buf(1 << 20);
    long long sent = 0;
    // Stops at the size announced in the head, even if the file has grown since. With full reads a
    // file of 2500000 bytes goes out as 1048576, 1048576 and 402848.
    while (sent < size) {
        if (interruptCount() > 0) throw Interrupted("upload of " + localPath + " interrupted");
        std::size_t want = static_cast<std::size_t>(std::min<long long>(size - sent, buf.size()));
        ssize_t n = ::read(fd, buf.data(), want);
        // A signal broke off the read before it got data. Going round the loop again also passes
        // the interrupt check.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw LocalError("cannot read " + localPath + ": " + std::strerror(errno));
        // A file that shrank since it was measured: the server must not
        // keep a shortened copy, so the body stays short and it refuses.
        if (n == 0) throw LocalError(localPath + " became shorter while it was sent");
        try {
            c->writeAll(buf.data(), static_cast<std::size_t>(n), timeout_);
        } catch (const ConnectionError&) {
            // The server may have refused early and closed: its answer says why.
            try {
                // A refusal leaves here as ServerError with the server's reason, in place of the
                // less telling write error.
                return checked(readAnswer(*c), {201}, what);
            } catch (const ConnectionError&) {
            }
            // The inner handler is over, so this rethrows the failed write and not the failed
            // attempt to read an answer.
            throw;
        }
        sent += n;
        if (progress) progress(sent);
    }
    return checked(readAnswer(*c), {201}, what);
}

std::unique_ptr<Connection> ApiClient::openStream(const std::string& target, const std::string& what) {
    auto c = connect();
    std::string h = head("GET", target, -1, "");
    c->writeAll(h.data(), h.size(), timeout_);
    HttpResponse r;
    r.head = readHead(*c);
    if (r.head.status == 200 && r.head.header("content-type").rfind("text/event-stream", 0) == 0) return c;
    // The body is needed because checked takes the server's error text from it.
    readBody(*c, r);
    checked(r, {}, what);
    throw ProtocolError(what + ": the server's answer is no event stream");
}

}  // namespace discloom
