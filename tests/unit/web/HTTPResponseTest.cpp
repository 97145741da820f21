/*
 * Checks the HTTP/1.0 answers of HTTPResponse byte by byte: status line, headers, error pages,
 * files served from disk, conditional requests, dates and content types. A test builds a response,
 * sets a status or file on it, and passes it to written(), which sends it into a pipe and returns
 * the bytes as text. TempFile puts a real file on disk where the length, the ending and the
 * modification time matter. The type lookups and the date format are static functions and are
 * tested on plain tables of input and expected answer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/Exception.h"
#include "foundation/PrintWriter.h"
#include "web/HTTPResponse.h"

namespace {

// Everything a response writes, read back through a pipe.
std::string written(HTTPResponse& r, bool headOnly) {
    // The response is written completely before the first read, in one thread, so it has to fit
    // into the pipe's buffer. A larger one would block in the write and hang the test.
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        // The inner scope destroys the writer while fds[1] is still open, so nothing it does on
        // destruction meets a closed descriptor.
        PrintWriter out(fds[1]);
        if (headOnly)
            r.writeHead(&out);
        else
            r.send(&out);
    }
    // Read returns 0 only when no write end is left open; without this close the loop below would
    // wait forever after the last byte.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(fds[0]);
    return text;
}

// One file in a fresh directory of its own. The suffix becomes the file's ending, from which the
// content type is chosen.
class TempFile {
public:
    TempFile(const char* suffix, const std::string& content) {
        // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer
        // to a literal.
        char dir[] = "/tmp/burnerd-web-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dirName = dir;
        path = dirName + "/file" + suffix;
        FILE* f = fopen(path.c_str(), "we");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    ~TempFile() {
        // The file goes first, because rmdir removes only an empty directory.
        unlink(path.c_str());
        rmdir(dirName.c_str());
    }
    time_t mtime() const {
        struct stat st;
        stat(path.c_str(), &st);
        return st.st_mtime;
    }
    std::string dirName, path;
};

}  // namespace

TEST(HTTPResponse, NewResponseAndReasons) {
    HTTPResponse r;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason.str(), "OK");
    struct {
        int code;
        const char* reason;
    } cases[] = {
        {301, "Moved Permanently"}, {304, "Not Modified"}, {404, "Not Found"}, {501, "Not Implemented"}, {200, "OK"}};
    // One response object serves the whole table. 200 comes last, so "OK" has to be set again and
    // cannot simply be left over from construction.
    for (auto& c : cases) {
        r.setStatus(c.code);
        EXPECT_EQ(r.reason.str(), c.reason);
    }
    r.setStatus(404);
    r.setStatus(299);  // unknown codes keep the reason
    EXPECT_EQ(r.status, 299);
    EXPECT_EQ(r.reason.str(), "Not Found");
}

TEST(HTTPResponse, ErrorResponsesAreComplete) {
    std::unique_ptr<HTTPResponse> r(HTTPResponse::notFound());
    std::string page =
        "<html>\n<head><title>Not Found</title></head>\n<body><h1>Error 404: Not Found</h1></body>\n</html>\n";
    EXPECT_EQ(written(*r, false),
              "HTTP/1.0 404 Not Found\r\nServer: Burnerd/2.7.3\r\nConnection: close\r\n"
              "Content-Length: " +
                  std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page);
    // bytesSent counts the body without the head.
    EXPECT_EQ(r->bytesSent, (long long)page.size());

    std::unique_ptr<HTTPResponse> m(HTTPResponse::redirect("/dir/"));
    std::string text = written(*m, true);
    // rfind with position 0 can match only at the start, so this is a prefix test. It also fixes
    // Location as the first header.
    EXPECT_EQ(text.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: /dir/\r\nServer: Burnerd/2.7.3\r\n", 0), 0u);
    EXPECT_EQ(text.find("<html>"), std::string::npos);  // head only

    std::unique_ptr<HTTPResponse> n(HTTPResponse::notImplemented());
    EXPECT_EQ(n->status, 501);
    EXPECT_NE(n->body.str().find("Error 501: Not Implemented"), std::string::npos);
}

TEST(HTTPResponse, FileWithHeaders) {
    TempFile f(".css", "body { color: red }\n");
    HTTPResponse r;
    // A time of 0 sets no condition, so the file is sent in full.
    r.setFile(f.path.c_str(), 0);
    std::string text = written(r, false);
    EXPECT_NE(text.find("Content-Length: 20\r\n"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: text/css\r\n"), std::string::npos);
    EXPECT_NE(text.find("Last-Modified: " + HTTPResponse::httpDate(f.mtime()) + "\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 20), "body { color: red }\n");
    EXPECT_EQ(r.bytesSent, 20);
}

TEST(HTTPResponse, IfModifiedSince) {
    TempFile f(".png", "PNGDATA");
    struct {
        time_t since;
        // The answer is 304 when the file is not newer than the given time: equal or an hour later
        // gives 304, one second earlier gives 200.
        int status;
    } cases[] = {{f.mtime(), 304}, {f.mtime() + 3600, 304}, {f.mtime() - 1, 200}, {0, 200}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.since);
        HTTPResponse r;
        r.setFile(f.path.c_str(), c.since);
        EXPECT_EQ(r.status, c.status);
        std::string text = written(r, false);
        if (c.status == 304) {
            EXPECT_EQ(text, "HTTP/1.0 304 Not Modified\r\nServer: Burnerd/2.7.3\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(r.bytesSent, 0);
        } else {
            EXPECT_NE(text.find("Content-Length: 7\r\n"), std::string::npos);
        }
    }
}

TEST(HTTPResponse, MissingFileThrows) {
    HTTPResponse r;
    try {
        r.setFile("/nonexistent/burnerd/file.txt", 0);
        FAIL() << "no exception";
    } catch (Exception* raw) {
        // The exception is thrown as a pointer, so ExceptionPtr takes it over here.
        ExceptionPtr e(raw);
        EXPECT_STREQ(e->getMessage(), "Cannot open /nonexistent/burnerd/file.txt");
    }
}

TEST(HTTPResponse, HttpDateFormat) {
    EXPECT_EQ(HTTPResponse::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HTTPResponse::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HTTPResponse, MimeTableLookup) {
    // The traps: "txt" and "comment" also stand in a comment line, "tar" is merely the tail of
    // "footar", one line ends in CR LF, and the last has no line end.
    const char* table =
        "# comment txt and comment\n"
        "application/x-footar\tfootar\n"
        "text/plain\t\t\ttxt asc\n"
        "image/png png\r\n"
        "application/last\tlst";
    struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/a/readme.txt", "text/plain"},
        {"/a/notes.comment", "application/octet-stream"},
        {"/a/x.asc", "text/plain"},
        {"/a/i.png", "image/png"},
        {"/a/b.lst", "application/last"},
        {"/a/b.tar", "application/octet-stream"},
        {"/a/b.xyz", "application/octet-stream"},
        {"/a/b.", "application/octet-stream"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(HTTPResponse::lookupMimeType(table, c.path), c.type);
    }
}

// Unlike the table lookup, a name without an ending gives text/plain, and the dot in "dir.d"
// belongs to a directory and must not count.
TEST(HTTPResponse, ContentTypeByEnding) {
    struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/h/index.html", "text/html"},
        {"/h/default.css", "text/css"},
        {"/h/Discloom/Discloom.jar", "application/x-jar"},
        {"/h/Discloom/start.jnlp", "application/x-java-jnlp-file"},
        {"/h/Discloom/i18n/Messages_de.properties", "text/plain"},
        {"/h/README", "text/plain"},
        {"/h/dir.d/README", "text/plain"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(HTTPResponse::contentType(c.path), c.type);
    }
}
