/*
 * Reads the head of an HTTP request from a token stream into the fields the server works with. The
 * constructor takes the request line first, because the method and target decide whether the rest
 * is parsed at all and whether headers are kept for header(). It then reads header lines up to the
 * empty line, picking out the few it interprets itself. The body is left in the stream, with its
 * announced size in bodyLength and contentLength. An unusable head is reported by a thrown
 * Exception.
 */
#include "web/HTTPRequest.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "web/HeaderTokenizer.h"

namespace {

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int DAYS_BEFORE[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int MAX_VALUE_TOKENS = 1001;

}  // namespace

// Takes the tokens of an HTTP date and returns seconds since 1970, or 0 for a date it cannot use.
// In "Sun, 06 Nov 1994 08:49:37 GMT" the comma and colons are tokens too, so with i = 3 the month
// is t[3], the hour t[5], the minute t[7] and the second t[9].
time_t HTTPRequest::parseDate(const std::vector<String>& t) {
    size_t i = 0;
    const String* day;
    if (t.empty()) return 0;
    // A first token of three characters is taken as a weekday, followed by a comma and the day;
    // otherwise the date starts with the day itself.
    if (t[0].length() == 3) {
        if (t.size() < 3) return 0;
        day = &t[2];
        i = 3;
    } else {
        day = &t[0];
        i = 1;
    }
    if (t.size() < i + 7) return 0;  // the line ended before the second
    int d = Integer::parse(day->c_str());
    const String& monthName = t[i];
    int year = Integer::parse(t[i + 1].c_str());
    int hour = Integer::parse(t[i + 2].c_str());
    int minute = Integer::parse(t[i + 4].c_str());
    int second = Integer::parse(t[i + 6].c_str());
    int month = -1;
    for (int m = 0; m < 12; m++)
        if (monthName.equals(MONTHS[m])) month = m;
    // A date that cannot be read is treated as absent: the full file is sent.
    if (month < 0 || year < 1970) return 0;
    // (year - 1969) / 4 counts the leap days of earlier years; the current year's own is added
    // below from March on. For 1 March 2000: 30 * 365 + 7 + 0 + 59 = 11016, plus 1 gives day
    // 11017.
    long long days = (long long)(year - 1970) * 365 + (year - 1969) / 4 + d - 1 + DAYS_BEFORE[month];
    if (month >= 2 && year % 4 == 0) days++;
    long long t64 = days * 86400 + (long long)hour * 3600 + (long long)minute * 60 + second;
    return t64 < 0 ? 0 : (time_t)t64;
}

HTTPRequest::HTTPRequest(MarkableInputStream* in, ReadDeadline* deadline) {
    Log* log = processLog();
    log->debug("AcceptLanguage", "%s", "()");
    HeaderTokenizer tk(in, deadline);
    if (tk.next() != HeaderTokenizer::TOKEN) throw new Exception("%s", "method expected");
    method.assign(&tk.token);
    // PUT and DELETE are read further for API targets alone. On the early returns the fields after
    // the method keep their initial values, so a caller must look at the method first.
    bool apiOnly = method.equalsIgnoreCase("PUT") || method.equalsIgnoreCase("DELETE");
    if (!apiOnly && !method.equalsIgnoreCase("GET") && !method.equalsIgnoreCase("HEAD") &&
        !method.equalsIgnoreCase("POST"))
        return;  // the command protocol's greeting: the rest belongs to the caller

    if (tk.next() != HeaderTokenizer::TOKEN) throw new Exception("%s", "URI expected");
    // Elsewhere these methods are answered as before, from the method alone.
    if (apiOnly && !isApiTarget(tk.token.c_str())) return;
    uri.assign(&tk.token);
    // Judged from the first piece of the URI, before the pieces are joined; the prefix holds no
    // colon, so it is complete by then.
    api = isApiTarget(uri.c_str());
    // The burn page's form post is read as the API's uploads are.
    bool whole = api || (method.equalsIgnoreCase("POST") && uri.equals("/burn.html"));
    int s = tk.next();
    // A URI with colons comes in pieces: join them again.
    while (s == HeaderTokenizer::TOKEN && tk.token.equals(":")) {
        uri.append(":");
        if (tk.next() != HeaderTokenizer::TOKEN) throw new Exception("%s", "protocol expected");
        uri.append(&tk.token);
        s = tk.next();
    }
    if (s != HeaderTokenizer::TOKEN) throw new Exception("%s", "protocol expected");
    protocol.assign(&tk.token);
    if (tk.next() != HeaderTokenizer::END_OF_LINE) throw new Exception("%s", "EOL expected");

    for (;;) {
        s = tk.next();
        if (s == HeaderTokenizer::END_OF_LINE) break;  // the empty line ends the head
        if (s == HeaderTokenizer::END_OF_STREAM) throw new Exception("%s", ": expected");
        // The name is taken before the next call, which puts the colon into tk.token.
        String name(tk.token);
        if (tk.next() != HeaderTokenizer::TOKEN || !tk.token.equals(":")) throw new Exception("%s", ": expected");
        std::vector<String> values;
        String valueText;
        for (;;) {
            s = tk.next();
            if (s != HeaderTokenizer::TOKEN) break;
            if ((int)values.size() >= MAX_VALUE_TOKENS) {
                // Tokens beyond the limit are dropped, but the header is still used. s takes
                // skipLine's result so that the end of the stream is still noticed below.
                s = tk.skipLine();
                break;
            }
            if (!values.empty()) valueText.append(" ");
            valueText.append(&tk.token);
            values.push_back(tk.token);
        }
        // The stream ending inside a header value ends the head there.
        bool ended = s == HeaderTokenizer::END_OF_STREAM;

        if (name.equalsIgnoreCase("Host")) {
            // The first token is the host name without its port: "localhost:8080" gives
            // "localhost".
            if (!values.empty()) host.assign(&values[0]);
        } else if (name.equalsIgnoreCase("Accept-Language")) {
            for (const String& v : values)
                if (!v.equals(",")) acceptLanguage.add(v.c_str());
        } else if (name.equalsIgnoreCase("If-Modified-Since")) {
            ifModifiedSince = parseDate(values);
        } else if (name.equalsIgnoreCase("Content-Length")) {
            const char* text = valueText.c_str();
            char* end = nullptr;
            errno = 0;
            long long n = strtoll(text, &end, 10);
            // strtoll sets errno on overflow but does not clear it, hence the reset above. An
            // empty value, "12abc" and "12 34" all fail, as does a negative number.
            bool number = end != text && *end == '\0' && errno == 0 && n >= 0;
            if (whole) {
                // Uploads of the API may exceed 2 GiB; the forms' limit stays.
                if (!number) throw new Exception("invalid Content-Length <%s>", text);
                bodyLength = n;
                // contentLength is an int and is capped: for 3221225472 it holds 2147483647, while
                // bodyLength keeps the full size.
                contentLength = n > 0x7fffffffLL ? 0x7fffffff : (int)n;
            } else {
                contentLength = Integer::parse(text);
                bodyLength = contentLength;
            }
        }
        // Headers past kMaxHeaders are not kept for header(), though the ones interpreted above
        // still take effect. Names are stored in lower case because header() compares exactly.
        if (whole && headers.size() < kMaxHeaders) {
            std::string lower(name.c_str());
            for (char& c : lower) c = (char)tolower((unsigned char)c);
            headers.emplace_back(lower, valueText.c_str());
        }
        log->debug("HTTPRequest",
                   String::tmp->append("- <")->append(&name)->append("> <")->append(&valueText)->append(">"));
        if (ended) break;
    }
}

// The closing slash is part of the prefix, so "/api" and "/apix" do not match; case matters.
bool HTTPRequest::isApiTarget(const char* target) { return target != nullptr && strncmp(target, "/api/", 5) == 0; }

// Of repeated headers the first is returned. An absent header and an empty one both give "".
std::string HTTPRequest::header(const char* lowerName) const {
    for (const auto& h : headers)
        if (h.first == lowerName) return h.second;
    return std::string();
}

// Takes over a request made with new: its fields are copied and source is then deleted, so the
// caller must not use the pointer again. The check for self-assignment keeps the object from
// deleting itself. A new field of the class must be added here by hand.
HTTPRequest& HTTPRequest::operator=(HTTPRequest* source) {
    processLog()->debug("AcceptLanguage", "%s", "operator=");
    if (source == this) return *this;
    method.assign(&source->method);
    uri.assign(&source->uri);
    protocol.assign(&source->protocol);
    host.assign(&source->host);
    acceptLanguage.count = source->acceptLanguage.count;
    memcpy(acceptLanguage.entries, source->acceptLanguage.entries, sizeof acceptLanguage.entries);
    acceptLanguage.language.assign(&source->acceptLanguage.language);
    acceptLanguage.country.assign(&source->acceptLanguage.country);
    acceptLanguage.translationTime = source->acceptLanguage.translationTime;
    contentLength = source->contentLength;
    ifModifiedSince = source->ifModifiedSince;
    api = source->api;
    bodyLength = source->bodyLength;
    headers = source->headers;
    delete source;
    return *this;
}

HTTPRequest::~HTTPRequest() { processLog()->debug("AcceptLanguage", "~() count = %d", acceptLanguage.count); }
