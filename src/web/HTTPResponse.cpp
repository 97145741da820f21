#include "web/HTTPResponse.h"

#include <sys/stat.h>
#include <cstring>
#include <mutex>

#include "config/Config.h"
#include "daemon/Socket.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPRequest.h"

namespace {

const char* reasonFor(int code) {
    switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 501: return "Not Implemented";
    default: return nullptr;
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The system's table, used while the configuration directory has no
// "mime.types" of its own.
const std::string& systemMimeTypes() {
    static std::once_flag once;
    static std::string text;
    std::call_once(once, [] { AcceptLanguage::readFile("/etc/mime.types", text, nullptr); });
    return text;
}

const char* const WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

HTTPResponse::HTTPResponse() : reason("OK") {}

HTTPResponse::~HTTPResponse() { closeFile(); }

void HTTPResponse::closeFile() {
    if (file) {
        fclose(file);
        file = nullptr;
    }
}

HTTPResponse& HTTPResponse::operator=(HTTPResponse* source) {
    if (source == this) return *this;
    status = source->status;
    reason.assign(&source->reason);
    locationHeader.assign(&source->locationHeader);
    lengthHeader.assign(&source->lengthHeader);
    typeHeader.assign(&source->typeHeader);
    body.assign(&source->body);
    closeFile();
    file = source->file;
    source->file = nullptr;
    bytesSent = source->bytesSent;
    lastModifiedHeader.assign(&source->lastModifiedHeader);
    delete source;
    return *this;
}

void HTTPResponse::setStatus(int code) {
    status = code;
    if (const char* r = reasonFor(code)) reason.set(r);
}

void HTTPResponse::setLocation(const char* url) {
    locationHeader.set("Location: ");
    locationHeader.append(url);
    locationHeader.append("\r\n");
}

void HTTPResponse::setBody(const String* text, const char* type) {
    lengthHeader.set("Content-Length: ");
    lengthHeader.append(text->length());
    lengthHeader.append("\r\n");
    typeHeader.set("Content-Type: ");
    typeHeader.append(type);
    typeHeader.append("\r\n");
    body.assign(text);
}

void HTTPResponse::setBody(const std::string& text, const char* type) {
    String s(text.data(), (int)text.size());
    setBody(&s, type);
}

std::string HTTPResponse::httpDate(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", WEEKDAYS[tm.tm_wday % 7], tm.tm_mday,
             MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void HTTPResponse::setFile(const char* path, time_t ifModifiedSince) {
    struct stat st;
    if (stat(path, &st) == 0 && st.st_mtime <= ifModifiedSince) {
        setStatus(304);
        lengthHeader.set("");
        typeHeader.set("");
        body.set("");
        return;
    }
    closeFile();
    file = fopen(path, "re");
    if (!file || fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode)) {
        closeFile();
        throw new Exception(String::tmp->append("Cannot open ")->append(path));
    }
    lengthHeader.set("Content-Length: ");
    lengthHeader.append((long long)st.st_size);
    lengthHeader.append("\r\n");
    typeHeader.set("Content-Type: ");
    typeHeader.append(contentType(path));
    typeHeader.append("\r\n");
    lastModifiedHeader.set("Last-Modified: ");
    lastModifiedHeader.append(httpDate(st.st_mtime));
    lastModifiedHeader.append("\r\n");
}

std::string HTTPResponse::lookupMimeType(const char* table, const char* path) {
    const char* dot = strrchr(path, '.');
    if (!dot || !dot[1] || !table) return "application/octet-stream";
    std::string text(table);
    std::string ext(dot + 1);
    size_t from = 1;
    for (;;) {
        size_t at = text.find(ext, from);
        if (at == std::string::npos) break;
        size_t after = at + ext.size();
        if (isBlank(text[at - 1]) &&
            (after == text.size() || isBlank(text[after]) || text[after] == '\n' || text[after] == '\r')) {
            size_t lineStart = text.rfind('\n', at);
            lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
            // Comment lines name no type ("# programs will map files ...").
            if (text[lineStart] == '#') {
                from = at + 1;
                continue;
            }
            size_t wordEnd = lineStart;
            while (wordEnd < text.size() && !isBlank(text[wordEnd]) && text[wordEnd] != '\n' && text[wordEnd] != '\r')
                wordEnd++;
            return text.substr(lineStart, wordEnd - lineStart);
        }
        from = at + 1;
    }
    return "application/octet-stream";
}

std::string HTTPResponse::contentType(const char* path) {
    String p(path);
    if (p.endsWith(".html")) return "text/html";
    if (p.endsWith(".css")) return "text/css";
    if (p.endsWith(".jar")) return "application/x-jar";
    if (p.endsWith(".jnlp")) return "application/x-java-jnlp-file";
    if (p.endsWith(".properties")) return "text/plain";
    // Only a '.' in the file name makes an extension.
    const char* slash = strrchr(path, '/');
    const char* dot = strrchr(path, '.');
    if (!dot || (slash && dot < slash)) return "text/plain";
    // The table of the configuration directory, else the system's. Debian's
    // table names extensions such as "map" and "mif" in its comments too, so
    // the lookup here passes over comment lines.
    if (theConfig && theConfig->mimeTypes.length() > 0) return lookupMimeType(theConfig->mimeTypes.c_str(), path);
    return lookupMimeType(systemMimeTypes().c_str(), path);
}

String* HTTPResponse::errorPage() const {
    String* page = new String("<html>\n<head><title>");
    page->append(&reason);
    page->append("</title></head>\n<body><h1>Error ");
    page->append(status);
    page->append(": ");
    page->append(&reason);
    page->append("</h1></body>\n</html>\n");
    return page;
}

void HTTPResponse::writeHead(PrintWriter* out) {
    String head("HTTP/1.0 ");
    head.append(status);
    head.append(" ");
    head.append(&reason);
    head.append("\r\n");
    head.append(&locationHeader);
    head.append("Server: Burnerd/2.7.3\r\n");
    head.append("Connection: close\r\n");
    head.append(&lengthHeader);
    head.append(&typeHeader);
    head.append(&lastModifiedHeader);
    head.append("\r\n");
    out->write(head.c_str(), 0, head.length());
}

void HTTPResponse::send(PrintWriter* out) {
    writeHead(out);
    if (body.length() > 0) {
        out->write(body.c_str(), 0, body.length());
        bytesSent += body.length();
    }
    if (file) {
        char piece[4096];
        size_t got;
        while ((got = fread(piece, 1, sizeof piece, file)) > 0) {
            out->write(piece, 0, (int)got);
            bytesSent += (long long)got;
        }
    }
}

HTTPResponse* HTTPResponse::withErrorPage(int code) {
    HTTPResponse* r = new HTTPResponse();
    r->setStatus(code);
    std::unique_ptr<String> page(r->errorPage());
    r->setBody(page.get(), "text/html");
    return r;
}

HTTPResponse* HTTPResponse::redirect(const char* url) {
    HTTPResponse* r = withErrorPage(301);
    r->setLocation(url);
    return r;
}

HTTPResponse* HTTPResponse::notFound() { return withErrorPage(404); }
HTTPResponse* HTTPResponse::notImplemented() { return withErrorPage(501); }
HTTPResponse* HTTPResponse::tooLarge() { return withErrorPage(413); }

void logAccess(const HTTPRequest* request, Socket* socket, const HTTPResponse* response) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[64];
    snprintf(when, sizeof when, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    processLog()->log(1, String::tmp->append(socket->getPeerName())
                             ->append(" - - [")->append(when)->append("] \"")
                             ->append(&request->method)->append(" ")->append(&request->uri)->append(" ")
                             ->append(&request->protocol)->append("\" ")->append(response->status)
                             ->append(" ")->append(response->bytesSent));
}
