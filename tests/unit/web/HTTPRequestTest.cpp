/*
 * Feeds request heads as byte strings to HTTPRequest, whose constructor does the parsing and
 * throws on a malformed head. The table tests go through parse, which turns a request or its
 * exception into a plain Parsed value; tests that care where reading stops keep the stream and
 * read on from it. The later cases cover targets below /api/v1, for which the class accepts more
 * methods and keeps headers.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "StreamFixture.h"
#include "foundation/Exception.h"
#include "web/HTTPRequest.h"

namespace {

// Holds copies of the fields, because the request and its stream are gone when parse returns. When
// ok is false only error is filled.
struct Parsed {
    bool ok = false;
    std::string error, method, uri, protocol, host;
    int contentLength = 0;
    time_t ims = 0;
};

Parsed parse(const std::string& head) {
    BytesStream s(head);
    Parsed p;
    try {
        HTTPRequest r(s.get());
        p.ok = true;
        p.method = r.method.str();
        p.uri = r.uri.str();
        p.protocol = r.protocol.str();
        p.host = r.host.str();
        p.contentLength = r.contentLength;
        p.ims = r.ifModifiedSince;
    } catch (Exception* raw) {
        // The exception arrives as a pointer, and the ExceptionPtr takes charge of it while the
        // message is copied.
        ExceptionPtr e(raw);
        p.error = e->getMessage();
    }
    return p;
}

// Rows that expect an error leave the remaining pointers null.
struct HeadCase {
    const char* name;
    std::string head;
    const char* error;  // null: parses
    const char* method = nullptr;
    const char* uri = nullptr;
    const char* protocol = nullptr;
    const char* host = nullptr;
};

}  // namespace

// The head is read as tokens, which explains the less obvious rows. A colon ends a host, so the
// port is dropped, but it may stand inside a URI. A comma does end the URI, which leaves one token
// too many on the line. A last token that runs into the end of the stream counts as missing. The
// long URI has 1501 bytes: the part beyond 1024 becomes the next token, and the real protocol is
// then the extra one.
TEST(HTTPRequest, RequestHeads) {
    const HeadCase cases[] = {
        {"plain", "GET /index.html HTTP/1.0\r\nHost: example.org\r\n\r\n", nullptr, "GET", "/index.html", "HTTP/1.0",
         "example.org"},
        {"lower-case method kept", "get / HTTP/1.0\r\n\r\n", nullptr, "get", "/", "HTTP/1.0", ""},
        {"bare line feeds", "HEAD /a HTTP/1.1\nHost: h\n\n", nullptr, "HEAD", "/a", "HTTP/1.1", "h"},
        {"runs of blanks and tabs", "GET \t /x   HTTP/1.0 \r\nHost:\t  h1  h2\r\n\r\n", nullptr, "GET", "/x",
         "HTTP/1.0", "h1"},
        {"host with port", "GET / HTTP/1.0\r\nHost: burn.example:12411\r\n\r\n", nullptr, "GET", "/", "HTTP/1.0",
         "burn.example"},
        {"uri with colons", "GET http://h:80/a:b HTTP/1.0\r\n\r\n", nullptr, "GET", "http://h:80/a:b", "HTTP/1.0", ""},
        {"header names ignore case", "POST /config/x.html HTTP/1.0\r\nhOsT: lower\r\n\r\n", nullptr, "POST",
         "/config/x.html", "HTTP/1.0", "lower"},
        {"unknown headers are dropped", "GET / HTTP/1.0\r\nX-Long: a b c , d : e\r\nHost: h\r\n\r\n", nullptr, "GET",
         "/", "HTTP/1.0", "h"},
        {"empty stream", "", "method expected"},
        {"only a line end", "\r\n", "method expected"},
        {"no uri", "GET\r\n\r\n", "URI expected"},
        {"no protocol", "GET /x\r\n\r\n", "protocol expected"},
        {"colon without token", "GET /x:\r\n\r\n", "protocol expected"},
        {"comma ends the uri", "GET /a,b HTTP/1.0\r\n\r\n", "EOL expected"},
        {"extra token", "GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
        {"header without colon", "GET / HTTP/1.0\r\nHost example\r\n\r\n", ": expected"},
        {"stream ends in the headers", "GET / HTTP/1.0\r\nHost: h\r\n", ": expected"},
        {"stream ends inside the request line", "GET / HTTP/1.0", "protocol expected"},
        {"bad content length", "POST /x HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", "invalid integer <12x>"},
        {"long uri splits at 1024 bytes", "GET /" + std::string(1500, 'a') + " HTTP/1.0\r\n\r\n", "EOL expected"},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.head);
        // Has to come before the comparisons below, which would otherwise build strings from null
        // pointers.
        if (c.error) {
            EXPECT_FALSE(p.ok);
            EXPECT_EQ(p.error, c.error);
            continue;
        }
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.method, c.method);
        EXPECT_EQ(p.uri, c.uri);
        EXPECT_EQ(p.protocol, c.protocol);
        EXPECT_EQ(p.host, c.host);
    }
}

TEST(HTTPRequest, ContentLengthAndDefaults) {
    Parsed p = parse("POST /cgi-bin/x HTTP/1.0\r\nContent-Length: 42\r\n\r\n");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.contentLength, 42);
    Parsed q = parse("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(q.ok);
    // A missing length reads as 0 here, the same as an announced length of 0.
    EXPECT_EQ(q.contentLength, 0);
    EXPECT_EQ(q.ims, 0);
}

// A first word that is no HTTP method ends the parsing at once, without the "URI expected" error
// that "GET" alone gives. Its line feed is still in the stream, so another protocol can go on
// reading from exactly that point.
TEST(HTTPRequest, GreetingTokenLeavesTheRestUnread) {
    BytesStream s("BrnP\nlogin x\n");
    HTTPRequest r(s.get());
    EXPECT_EQ(r.method.str(), "BrnP");
    EXPECT_EQ(r.uri.str(), "");
    EXPECT_EQ(s.get()->read(), '\n');
    EXPECT_EQ(s.get()->read(), 'l');
}

TEST(HTTPRequest, BodyStaysInTheStream) {
    BytesStream s("POST /config/a.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
    HTTPRequest r(s.get());
    EXPECT_EQ(r.contentLength, 3);
    // The constructor stops right behind the blank line; reading the body is left to the caller.
    EXPECT_EQ(s.get()->read(), 'a');
}

// Quality is kept in percent: "q=0.5" becomes 50, and an entry without q counts as 100. The
// country is turned to upper case, and a missing one is stored as two blanks, not as an empty
// string.
TEST(HTTPRequest, AcceptLanguageHeader) {
    BytesStream s("GET / HTTP/1.0\r\nAccept-Language: de-de, en;q=0.5\r\n\r\n");
    HTTPRequest r(s.get());
    ASSERT_EQ(r.acceptLanguage.count, 2);
    EXPECT_EQ(std::string(r.acceptLanguage.entries[0].language), "de");
    EXPECT_EQ(std::string(r.acceptLanguage.entries[0].country), "DE");
    EXPECT_EQ(r.acceptLanguage.entries[0].quality, 100);
    EXPECT_EQ(std::string(r.acceptLanguage.entries[1].language), "en");
    EXPECT_EQ(std::string(r.acceptLanguage.entries[1].country), "  ");
    EXPECT_EQ(r.acceptLanguage.entries[1].quality, 50);
}

TEST(HTTPRequest, IfModifiedSinceDates) {
    // Takes the month from 1 and the full year, as the texts write them, and converts to the
    // offsets of struct tm. timegm reads the fields as UTC, so the time zone of the machine does
    // not matter.
    auto gm = [](int y, int mo, int d, int h, int mi, int s) {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return timegm(&tm);
    };
    struct DateCase {
        const char* text;
        time_t expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 12:00:00 GMT", gm(2000, 2, 29, 12, 0, 0)},
        {"Wed, 01 Mar 2000 00:00:01 GMT", gm(2000, 3, 1, 0, 0, 1)},
        {"Mon, 31 Dec 2029 23:59:59 GMT", gm(2029, 12, 31, 23, 59, 59)},
        {"Fri, 28 Feb 2025 10:11:12 GMT", gm(2025, 2, 28, 10, 11, 12)},
        {"06 Nov 1994 08:49:37 GMT", 784111777},  // no weekday
        {"Sun, 06 Nov 1994 08:49", 0},            // ends before the second
        {"Sun, 06 Nov 1969 08:49:37 GMT", 0},     // before 1970
        {"Sun, 06 Foo 1994 08:49:37 GMT", 0},     // unknown month: ignored
    };
    // A date that cannot be used gives 0 and the request still parses, so a poor header costs the
    // client only the 304. The value 0 therefore means "no condition" as well as the first second
    // of 1970.
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(std::string("GET /x.css HTTP/1.0\r\nIf-Modified-Since: ") + c.text + "\r\n\r\n");
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.ims, c.expected);
    }
}

TEST(HTTPRequest, OtherDateFormsThrowTheNumberError) {
    Parsed rfc850 = parse("GET / HTTP/1.0\r\nIf-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n\r\n");
    EXPECT_FALSE(rfc850.ok);
    // "Sun" passes as a weekday, but "Sunday" reaches the integer parser and fails the whole
    // request, unlike an unknown month, which is merely ignored.
    EXPECT_EQ(rfc850.error, "invalid integer <Sunday>");
    Parsed asctime = parse("GET / HTTP/1.0\r\nIf-Modified-Since: Sun Nov  6 08:49:37 1994\r\n\r\n");
    // Read as RFC 1123 tokens, the asctime form ends before the second: ignored.
    ASSERT_TRUE(asctime.ok) << asctime.error;
    EXPECT_EQ(asctime.ims, 0);
}

// The target starts as a different request without host, length or languages, so a member
// forgotten in the assignment would show its old value. The second language entry is checked to
// prove that more than the first one is copied.
TEST(HTTPRequest, AssignmentFromHeapRequestCopiesAll) {
    BytesStream a("GET /first HTTP/1.0\r\n\r\n");
    BytesStream b("GET /second HTTP/1.0\r\nHost: h\r\nAccept-Language: fr, de;q=0.3\r\nContent-Length: 7\r\n\r\n");
    HTTPRequest target(a.get());
    target = new HTTPRequest(b.get());
    EXPECT_EQ(target.uri.str(), "/second");
    EXPECT_EQ(target.host.str(), "h");
    EXPECT_EQ(target.contentLength, 7);
    ASSERT_EQ(target.acceptLanguage.count, 2);
    EXPECT_EQ(std::string(target.acceptLanguage.entries[1].language), "de");
}

// The head comes to roughly 20 kB. The fields after the fillers show that no byte is lost where
// the input buffer is refilled, and that dropping the surplus tokens ends at that line's end and
// does not swallow the Host line.
TEST(HTTPRequest, LongHeadsAcrossBufferRefills) {
    std::string head = "GET /long HTTP/1.0\r\n";
    for (int i = 0; i < 30; i++)
        head += "X-Filler-" + std::to_string(i) + ": " + std::string(400, 'a' + i % 26) + "\r\n";
    std::string many;
    for (int i = 0; i < 1500; i++) many += " t" + std::to_string(i);
    head += "X-Many:" + many + "\r\n";  // more than 1001 value tokens: the rest of the line is dropped
    head += "Host: after.example\r\nContent-Length: 9\r\n\r\nBODY";
    BytesStream s(head);
    HTTPRequest r(s.get());
    EXPECT_EQ(r.uri.str(), "/long");
    EXPECT_EQ(r.host.str(), "after.example");
    EXPECT_EQ(r.contentLength, 9);
    EXPECT_EQ(s.get()->read(), 'B');
}

TEST(HTTPRequest, ApiTargetsKeepTheirHeadersAndTakePutAndDelete) {
    struct Case {
        std::string head;
        const char* uri;  // "" where only the method is read
        bool api;
        // -1 says that no length was given, which 0 could not express for a body. The type is
        // wider than 32 bits for uploads such as the 5000000000 bytes below.
        long long bodyLength;
        const char* authorization;
    } cases[] = {
        {"PUT /api/v1/sessions/a/files/x%20y HTTP/1.0\r\nContent-Length: 5000000000\r\n"
         "Authorization: Basic YW5uOnNlY3JldA==\r\n\r\n",
         "/api/v1/sessions/a/files/x%20y", true, 5000000000LL, "Basic YW5uOnNlY3JldA=="},
        {"DELETE /api/v1/jobs/J1 HTTP/1.0\r\n\r\n", "/api/v1/jobs/J1", true, -1, ""},
        {"GET /api/v1/writers HTTP/1.0\r\nAUTHORIZATION: Bearer abc\r\n\r\n", "/api/v1/writers", true, -1,
         "Bearer abc"},
        // Elsewhere PUT and DELETE stay unread past the target, and other
        // targets keep no headers.
        {"PUT /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "", false, -1, ""},
        {"DELETE /status.html HTTP/1.0\r\n\r\n", "", false, -1, ""},
        {"GET /index.html HTTP/1.0\r\nAuthorization: Basic x\r\nContent-Length: 2\r\n\r\n", "/index.html", false, 2,
         ""},
    };
    for (const Case& c : cases) {
        BytesStream s(c.head);
        HTTPRequest r(s.get());
        // The target is compared undecoded: "%20" is still three characters at this stage.
        EXPECT_EQ(r.uri.str(), c.uri) << c.head;
        EXPECT_EQ(r.api, c.api) << c.head;
        EXPECT_EQ(r.bodyLength, c.bodyLength) << c.head;
        // The lookup uses the lower-case name and must find a header sent as AUTHORIZATION too. A
        // header that is absent or was not kept gives an empty string.
        EXPECT_EQ(r.header("authorization"), c.authorization) << c.head;
    }
}

// For an API target a wrong length rejects the request. "-1" must not slip through, since that
// number stands for a missing length, and the last value does not fit into 64 bits.
TEST(HTTPRequest, ApiContentLengthMustBeANumber) {
    for (const char* value : {"-1", "12x", "", "99999999999999999999999"}) {
        BytesStream s(std::string("PUT /api/v1/x HTTP/1.0\r\nContent-Length: ") + value + "\r\n\r\n");
        // EXPECT_THROW wants an exception type, while the parser throws a pointer. The inner block
        // takes that pointer over and throws a standard exception in its place, so nothing is left
        // unreleased.
        EXPECT_THROW(
            {
                try {
                    HTTPRequest r(s.get());
                } catch (Exception* raw) {
                    ExceptionPtr e(raw);
                    throw std::runtime_error(e->getMessage());
                }
            },
            std::runtime_error)
            << value;
    }
}
