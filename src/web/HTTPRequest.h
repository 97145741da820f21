#pragma once

#include <ctime>
#include <vector>

#include "foundation/String.h"
#include "web/AcceptLanguage.h"

class MarkableInputStream;
class ReadDeadline;

// One request head. Of the headers only Host, Accept-Language,
// If-Modified-Since and Content-Length are kept.
class HTTPRequest {
public:
    // Reads and parses one head; throws an Exception pointer when it is
    // malformed. For a method other than GET, HEAD and POST only the method
    // is read and the rest of the stream is left to the caller. The deadline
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
};
