#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "foundation/String.h"
#include "web/AcceptLanguage.h"

class MarkableInputStream;
class ReadDeadline;

// One request head. Of the headers only Host, Accept-Language,
// If-Modified-Since and Content-Length are kept, and for a request of the
// JSON API (a target under /api/) every header besides.
class HTTPRequest {
public:
    // Reads and parses one head; throws an Exception pointer when it is
    // malformed. For a method other than GET, HEAD and POST only the method
    // is read and the rest of the stream is left to the caller, except for
    // PUT and DELETE to a target under /api/, which are read whole. The deadline
    // (may be null) bounds the time the peer may take.
    explicit HTTPRequest(MarkableInputStream* in, ReadDeadline* deadline = nullptr);
    HTTPRequest(const HTTPRequest&) = delete;
    // Copies every field of source, then deletes it.
    HTTPRequest& operator=(HTTPRequest* source);
    ~HTTPRequest();

    // Seconds since 1970 (UTC) of an RFC 1123 date given as its tokens
    // (weekday, ",", day, month, year, hour, ":", minute, ":", second, zone);
    // 0 when the tokens end before the second, for years before 1970 and for
    // an unknown month. Malformed numbers throw "invalid integer <...>".
    static time_t parseDate(const std::vector<String>& tokens);

    String method;
    String uri;
    String protocol;
    String host;
    AcceptLanguage acceptLanguage;
    int contentLength = 0;
    time_t ifModifiedSince = 0;

    // Whether the target is under /api/: then the fields below are kept too
    // (also for the burn page's form post, POST /burn.html).
    bool api = false;
    // Content-Length as a 64-bit count; -1 when the head had none.
    long long bodyLength = -1;
    // The headers, names in lower case, values as their tokens joined by
    // blanks (at most kMaxHeaders; later ones are dropped).
    static constexpr size_t kMaxHeaders = 64;
    std::vector<std::pair<std::string, std::string>> headers;
    // The value of a header (name in lower case), "" when absent.
    std::string header(const char* lowerName) const;

    static bool isApiTarget(const char* target);
};
