#include "web/HTTPResponse.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "sys/Socket.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPRequest.h"
#include "web/StaticFileCache.h"

namespace {

const char* reasonFor(int code) {
    switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 401: return "Unauthorized";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return nullptr;
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The system's table, used while the configuration directory has no
// "mime.types" of its own.
const std::string& systemMimeTypes() {
    static std::once_flag once;
    static std::string& text = *new std::string();  // outlives the exit handlers
    std::call_once(once, [] { AcceptLanguage::readFile("/etc/mime.types", text, nullptr); });
    return text;
}

const char* const WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

HTTPResponse::HTTPResponse() : reason("OK") {}

HTTPResponse::~HTTPResponse() { closeFile(); }

void HTTPResponse::closeFile() {
    if (file) {
        fclose(file);
        file = nullptr;
        fileSize = -1;
    }
    kept.reset();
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
    fileSize = source->fileSize;
    source->file = nullptr;
    kept = std::move(source->kept);
    bytesSent = source->bytesSent;
    lastModifiedHeader.assign(&source->lastModifiedHeader);
    allowHeader.assign(&source->allowHeader);
    extraHeaders = source->extraHeaders;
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

void HTTPResponse::setNotModified() {
    setStatus(304);
    lengthHeader.set("");
    typeHeader.set("");
    body.set("");
}

void HTTPResponse::setFileHeaders(const char* path, long long size, const std::string* lastModified, time_t mtime) {
    lengthHeader.set("Content-Length: ");
    lengthHeader.append(size);
    lengthHeader.append("\r\n");
    typeHeader.set("Content-Type: ");
    typeHeader.append(contentType(path));
    typeHeader.append("\r\n");
    if (lastModified) {
        lastModifiedHeader.set(lastModified->c_str());
    } else {
        lastModifiedHeader.set("Last-Modified: ");
        lastModifiedHeader.append(httpDate(mtime));
        lastModifiedHeader.append("\r\n");
    }
}

void HTTPResponse::setFile(const char* path, time_t ifModifiedSince, const struct stat* known) {
    StaticFileCache& cache = StaticFileCache::shared();
    struct stat st;
    // A small file kept from an earlier request needs no open while a look
    // at the path shows it unchanged.
    if (known != nullptr || stat(path, &st) == 0) {
        if (known != nullptr) st = *known;
        if (std::shared_ptr<const StaticFileCache::Entry> e = cache.find(path, st)) {
            if (st.st_mtime <= ifModifiedSince) {
                setNotModified();
                return;
            }
            closeFile();
            kept = e;
            fileSize = (long long)e->bytes.size();
            setFileHeaders(path, fileSize, &e->lastModified, st.st_mtime);
            return;
        }
    }
    // Open first and ask the open file: one lookup of the path instead of
    // three. Only a file that cannot be opened needs the path looked up again.
    FILE* opened = fopen(path, "re");
    if (opened && fstat(fileno(opened), &st) != 0) {
        fclose(opened);
        opened = nullptr;
    }
    bool found = opened != nullptr || stat(path, &st) == 0;
    if (found && st.st_mtime <= ifModifiedSince) {
        if (opened) fclose(opened);
        setNotModified();
        return;
    }
    closeFile();
    if (!opened || S_ISDIR(st.st_mode)) {
        if (opened) fclose(opened);
        throw new Exception(String::tmp->append("Cannot open ")->append(path));
    }
    file = opened;
    fileSize = (long long)st.st_size;
    setFileHeaders(path, fileSize, nullptr, st.st_mtime);
    keepSmallFile(path, st);
}

void HTTPResponse::keepSmallFile(const char* path, const struct stat& st) {
    StaticFileCache& cache = StaticFileCache::shared();
    time_t now = time(nullptr);
    if (!cache.mayKeep(st, now)) return;
    // Read at its offsets, so the open file is still at its start if it is
    // not kept; one byte more than its size shows a file that grew.
    int fd = fileno(file);
    std::string bytes((size_t)st.st_size + 1, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = pread(fd, &bytes[got], bytes.size() - got, (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    struct stat after;
    if (got != (size_t)st.st_size || fstat(fd, &after) != 0 || !StaticFileCache::sameFile(st, after)) return;
    bytes.resize(got);
    std::shared_ptr<const StaticFileCache::Entry> e =
        cache.keep(path, st, std::move(bytes), lastModifiedHeader.str(), now);
    if (!e) return;
    closeFile();
    kept = e;
    fileSize = (long long)e->bytes.size();
}

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The type for the first counted occurrence of ext in the table: after a
// blank or tab, before a separator or the end, not on a comment line.
std::string searchMimeType(std::string_view text, std::string_view ext) {
    size_t from = 1;
    for (;;) {
        size_t at = text.find(ext, from);
        if (at == std::string_view::npos) break;
        size_t after = at + ext.size();
        if (isBlank(text[at - 1]) && (after == text.size() || isSeparator(text[after]))) {
            size_t lineStart = text.rfind('\n', at);
            lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
            // Comment lines name no type ("# programs will map files ...").
            if (text[lineStart] == '#') {
                from = at + 1;
                continue;
            }
            size_t wordEnd = lineStart;
            while (wordEnd < text.size() && !isSeparator(text[wordEnd])) wordEnd++;
            return std::string(text.substr(lineStart, wordEnd - lineStart));
        }
        from = at + 1;
    }
    return "application/octet-stream";
}

// Every answer of searchMimeType for one table, made in one pass. An
// extension without separators can only match a whole word, so the answer
// for a word is the type of the first line on which it follows a blank or tab.
struct MimeIndex {
    std::string table;
    std::unordered_map<std::string, std::string> types;

    explicit MimeIndex(std::string_view text) : table(text) {
        size_t lineStart = 0;
        std::string_view lineType;
        for (size_t i = 0; i < table.size();) {
            if (i == lineStart) {
                size_t end = i;
                while (end < table.size() && !isSeparator(table[end])) end++;
                lineType = std::string_view(table).substr(i, end - i);
            }
            char c = table[i];
            if (c == '\n') {
                lineStart = ++i;
                continue;
            }
            if (isSeparator(c)) {
                i++;
                continue;
            }
            size_t end = i;
            while (end < table.size() && !isSeparator(table[end])) end++;
            if (i > 0 && isBlank(table[i - 1]) && table[lineStart] != '#')
                types.emplace(table.substr(i, end - i), std::string(lineType));
            i = end;
        }
    }

    std::string find(const std::string& ext) const {
        auto it = types.find(ext);
        return it == types.end() ? std::string("application/octet-stream") : it->second;
    }
};

// The index of the last table asked about; a table that differs gets a new
// one. Tables change only when the configuration is reloaded.
// Never destroyed: connection threads may still ask while the process exits.
struct LastMimeIndex {
    std::mutex lock;
    std::shared_ptr<const MimeIndex> index;
};

LastMimeIndex& lastMimeIndex() {
    static LastMimeIndex* last = new LastMimeIndex();
    return *last;
}

std::shared_ptr<const MimeIndex> mimeIndexFor(std::string_view text) {
    LastMimeIndex& last = lastMimeIndex();
    std::shared_ptr<const MimeIndex> index;
    {
        std::lock_guard<std::mutex> guard(last.lock);
        index = last.index;
    }
    if (index && index->table == text) return index;
    index = std::make_shared<const MimeIndex>(text);
    std::lock_guard<std::mutex> guard(last.lock);
    last.index = index;
    return index;
}

}  // namespace

namespace {

std::string lookupIn(const char* table, const char* path, const MimeIndex* known) {
    const char* dot = strrchr(path, '.');
    if (!dot || !dot[1] || !table) return "application/octet-stream";
    std::string_view text(table);
    std::string ext(dot + 1);
    for (char c : ext)
        if (isSeparator(c)) return searchMimeType(text, ext);
    if (known) return known->find(ext);
    return mimeIndexFor(text)->find(ext);
}

// The system's table does not change while the daemon runs: its index is
// made once.
const MimeIndex& systemMimeIndex() {
    static const MimeIndex* index = new MimeIndex(systemMimeTypes());
    return *index;
}

}  // namespace

std::string HTTPResponse::lookupMimeType(const char* table, const char* path) { return lookupIn(table, path, nullptr); }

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
    return lookupIn(systemMimeTypes().c_str(), path, &systemMimeIndex());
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

std::string HTTPResponse::headText() const {
    std::string head = "HTTP/1.0 ";
    head += std::to_string(status);
    head += ' ';
    head.append(reason.c_str(), (size_t)reason.length());
    head += "\r\n";
    head.append(locationHeader.c_str(), (size_t)locationHeader.length());
    head += "Server: Burnerd/2.7.3\r\n";
    head += "Connection: close\r\n";
    head.append(lengthHeader.c_str(), (size_t)lengthHeader.length());
    head.append(typeHeader.c_str(), (size_t)typeHeader.length());
    head.append(lastModifiedHeader.c_str(), (size_t)lastModifiedHeader.length());
    head.append(allowHeader.c_str(), (size_t)allowHeader.length());
    head += extraHeaders;
    head += "\r\n";
    return head;
}

void HTTPResponse::writeHead(PrintWriter* out) {
    std::string head = headText();
    out->write(head.data(), 0, (int)head.size());
}

namespace {

// Up to this much of a file goes out in the same write as the head, so a
// small file is one write and one segment on the wire.
constexpr long long FIRST_WRITE_MAX = 64 * 1024;

// Reads up to count bytes of fd into to; returns the number read (short
// at the end of the file or on an error). A short read that brings the
// total to `expected` is taken as the end, which saves asking once more.
long long readUpTo(int fd, char* to, long long count, long long expected = -1) {
    long long got = 0;
    while (got < count) {
        ssize_t n = ::read(fd, to + got, (size_t)(count - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bool shortRead = n < count - got;
        got += n;
        if (shortRead && expected >= 0 && got >= expected) break;
    }
    return got;
}

}  // namespace

void HTTPResponse::send(PrintWriter* out) {
    std::string text = headText();
    size_t headLength = text.size();
    text.append(body.c_str(), (size_t)body.length());
    if (kept) {
        text.append(kept->bytes);
        out->write(text.data(), 0, (int)text.size());
        bytesSent += (long long)(text.size() - headLength);
        return;
    }
    int in = file ? fileno(file) : -1;
    bool fileDone = in < 0;
    if (!fileDone) {
        // The size seen when the file was opened; reading on until the end
        // below also sends what a growing file gained since.
        long long first = fileSize < 0 ? 0 : (fileSize < FIRST_WRITE_MAX ? fileSize + 1 : FIRST_WRITE_MAX);
        size_t at = text.size();
        text.resize(at + (size_t)first);
        long long got = readUpTo(in, &text[at], first, fileSize);
        text.resize(at + (size_t)got);
        fileDone = got < first;
    }
    out->write(text.data(), 0, (int)text.size());
    bytesSent += (long long)(text.size() - headLength);
    if (!fileDone) bytesSent += sendRest(out, in);
}

long long HTTPResponse::sendRest(PrintWriter* out, int in) {
    long long sent = 0;
    int fd = out->getFd();
    bool copyInKernel = fd >= 0;
    char piece[16384];
    for (;;) {
        if (copyInKernel) {
            waitWritable(fd);
            ssize_t n = sendfile(fd, in, nullptr, 1 << 20);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                copyInKernel = false;  // a descriptor sendfile cannot serve: copy through memory
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) {
                int err = errno;
                processLog()->debug("PrintWriter::write", String::tmp->append("write: errno = ")
                                                              ->append(err)
                                                              ->append(" <")
                                                              ->append(strerror(err))
                                                              ->append(">"));
                return sent;
            }
            if (n == 0) return sent;
            sent += n;
        } else {
            long long got = readUpTo(in, piece, (long long)sizeof piece);
            if (got <= 0) return sent;
            out->write(piece, 0, (int)got);
            sent += got;
        }
    }
}

void HTTPResponse::waitWritable(int fd) {
    struct pollfd p = {fd, POLLOUT, 0};
    int r;
    do {
        r = poll(&p, 1, PrintWriter::getTimeoutMillis());
    } while (r < 0 && errno == EINTR);
    if (r == 0) throw new TimeoutException();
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
HTTPResponse* HTTPResponse::unavailable() { return withErrorPage(503); }

void logAccess(const HTTPRequest* request, Socket* socket, const HTTPResponse* response) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[64];
    snprintf(when, sizeof when, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    processLog()->log(1, String::tmp->append(socket->getPeerName())
                             ->append(" - - [")
                             ->append(when)
                             ->append("] \"")
                             ->append(&request->method)
                             ->append(" ")
                             ->append(&request->uri)
                             ->append(" ")
                             ->append(&request->protocol)
                             ->append("\" ")
                             ->append(response->status)
                             ->append(" ")
                             ->append(response->bytesSent));
}
