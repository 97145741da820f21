#pragma once
// The pieces of HTTP/1.0 the client reads from the server's JSON API: the
// answer's head, a whole answer, and the lines of a Server-Sent Events
// stream. Everything here reads outside input: every size is bounded and a
// malformed answer is a ProtocolError, never a crash.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace discloom {

struct HttpHead {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

    // The first value of a header (name in lower case); "" when absent.
    std::string header(const std::string& lowerName) const;
    // The Content-Length; nullopt when the answer has none.
    std::optional<long long> contentLength() const;
};

constexpr std::size_t kMaxHeadLines = 100;
constexpr std::size_t kMaxHeadLine = 8192;

// The status line and header lines of an answer, without their line ends
// and without the blank line that ends the head. Throws ProtocolError.
HttpHead parseHttpHead(const std::vector<std::string>& lines);

struct HttpResponse {
    HttpHead head;
    std::string body;
};

// A whole answer as read up to the end of the connection. A body shorter
// than its Content-Length, or longer than maxBody, is a ProtocolError.
HttpResponse parseHttpResponse(std::string_view bytes, std::size_t maxBody);

struct SseEvent {
    std::string id;
    std::string event = "message";
    std::string data;  // the data lines joined with "\n"
};

// Reads an event stream line by line (lines without their line ends).
class SseParser {
public:
    static constexpr std::size_t kMaxEventData = 1 << 20;

    // Takes one line; true when it completed an event, which is then in out.
    bool line(const std::string& text, SseEvent& out);

private:
    SseEvent current_;
    bool hasData_ = false;
};

// "user:password" in Basic form.
std::string basicAuthorization(const std::string& user, const std::string& password);
// A path of the spool session for a URL: each '/'-separated part
// percent-encoded, the slashes kept.
std::string encodePathParts(const std::string& path);
// One part of a URL path or query value, percent-encoded.
std::string encodeUrlPart(const std::string& text);

}  // namespace discloom
