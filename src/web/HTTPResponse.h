#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "foundation/String.h"
#include "web/StaticFileCache.h"

class HTTPRequest;
class PrintWriter;
class Socket;

// One HTTP/1.0 response: status line, the few headers the daemon sends, a
// body text and optionally a file that follows it.
class HTTPResponse {
public:
    HTTPResponse();
    HTTPResponse(const HTTPResponse&) = delete;
    ~HTTPResponse();  // closes the file
    // Copies every field of source (taking over its file), then deletes it.
    HTTPResponse& operator=(HTTPResponse* source);

    void setStatus(int code);
    void setLocation(const char* url);
    void setBody(const String* text, const char* type);
    void setBody(const std::string& text, const char* type);
    // The file as the response, or 304 when it has not changed since
    // ifModifiedSince. Throws "Cannot open <path>". known: a look at the
    // path the caller has just taken, which saves taking another.
    void setFile(const char* path, time_t ifModifiedSince, const struct stat* known = nullptr);
    // The error page text for the status.
    String* errorPage() const;
    void writeHead(PrintWriter* out);
    void send(PrintWriter* out);

    static HTTPResponse* redirect(const char* url);
    static HTTPResponse* notFound();
    static HTTPResponse* notImplemented();
    // Answer to a request body larger than the daemon accepts.
    static HTTPResponse* tooLarge();
    // 503: the server takes no more connections now.
    static HTTPResponse* unavailable();

    // The content type for a file name, by its ending and the MIME table.
    static std::string contentType(const char* path);
    // The type the MIME table text gives for the extension of path;
    // "application/octet-stream" when the table has none.
    static std::string lookupMimeType(const char* table, const char* path);
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static std::string httpDate(time_t t);

    int status = 200;
    String reason;
    String locationHeader;
    String lengthHeader;
    String typeHeader;
    String body;
    FILE* file = nullptr;
    long long bytesSent = 0;
    String lastModifiedHeader;
    String allowHeader;        // "Allow: ...\r\n" of a 405 answer, else empty
    std::string extraHeaders;  // further "Name: value\r\n" lines (the API's)

private:
    void closeFile();
    void setNotModified();
    // Content-Length, Content-Type and Last-Modified (the given text, else made from mtime).
    void setFileHeaders(const char* path, long long size, const std::string* lastModified, time_t mtime);
    // Takes the open file's bytes into the shared cache when it may keep them.
    void keepSmallFile(const char* path, const struct stat& st);
    // The status line and headers as one text.
    std::string headText() const;
    // The rest of the file after the first write; returns the bytes sent.
    long long sendRest(PrintWriter* out, int fileFd);
    // Waits as long as PrintWriter does (60 seconds) for fd to take data; throws "timeout".
    static void waitWritable(int fd);
    long long fileSize = -1;  // of the file when it was opened
    // The bytes of a small unchanged file, kept for every request for it.
    std::shared_ptr<const StaticFileCache::Entry> kept;
    static HTTPResponse* withErrorPage(int code);
};

// The access log line of one request and its response.
void logAccess(const HTTPRequest* request, Socket* socket, const HTTPResponse* response);
