/*
 * Serves one connection: run() turns the socket away when it is over the connection cap, looks at
 * the first byte, and either wraps the connection in TLS or passes it on to handle(). For TLS a
 * relay thread carries the decrypted bytes over a socket pair to a second HTTPServer, so handle()
 * works on plain bytes in both cases. handle() reads one request head and picks the answer in a
 * fixed order: metrics, API, pages, command sessions, then the form and program posts. GET, HEAD,
 * configuration forms and jnlp posts all end in serve(), which maps the uri to a file and renders
 * or sends it. Errors travel as thrown Exception pointers, and whoever catches one must delete it.
 */
#include "web/HTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/EditorForm.h"
#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/Log.h"
#include "foundation/MarkableInputStream.h"
#include "foundation/Object.h"
#include "foundation/PrintWriter.h"
#include "foundation/Text.h"
#include "protocol/LoginThrottle.h"
#include "protocol/SSLSocket.h"
#include "protocol/ServerPro.h"
#include "sys/Process.h"
#include "sys/Socket.h"
#include "web/ApiRouter.h"
#include "web/FormDecoder.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HeaderTokenizer.h"
#include "web/Metrics.h"
#include "web/PageEnvironment.h"
#include "web/PageRenderer.h"
#include "web/TLSRelay.h"
#include "web/WebStartStore.h"

// Where serve() redirects for documentation pages that are not installed. The uri is appended as
// it stands and begins with a slash, so this must not end in one.
std::string HTTPServer::documentationSite = "https://burnerd.example.org";
// cgiRun() appends the whole uri, "/cgi-bin/" included, so the programs lie in the cgi-bin
// directory below this one.
std::string HTTPServer::cgiDir = "/var/Burnerd/http";
// Used twice in cgiRun(): as the longest wait for the program in each round and as the limit on
// each wait for the client's body.
int HTTPServer::cgiSilenceSeconds = 60;

namespace {

// Serialises configuration form posts, including the page they answer with.
std::mutex configFormLock;

// Follows symbolic links and is true for directories too. Any failure of stat counts as absent, a
// missing permission on the way included.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using Text::startsWith;

// Whether the log keeps a line of this level (the file or the in-memory
// copy); the text of a line it would drop need not be built.
bool writesLevel(Log* log, int level) { return level <= log->getLogLevel() || (log->getSupportForm() && level <= 5); }

// The length is compared first because s.size() - n is unsigned and would wrap round for a string
// shorter than the ending.
bool endsWith(const std::string& s, const char* e) {
    size_t n = strlen(e);
    return s.size() >= n && s.compare(s.size() - n, n, e) == 0;
}

// Takes over raw and frees it, also when sending throws. The log line comes after send() because
// send() counts the bytes that the line reports.
void answer(HTTPResponse* raw, HTTPRequest* request, Socket* socket, PrintWriter* out) {
    std::unique_ptr<HTTPResponse> r(raw);
    r->send(out);
    logAccess(request, socket, r.get());
}

// Once an accepted form post has been answered (also when answering
// failed), every item's editor value becomes its saved (file) value and the
// notes are cleared: the next view shows what was saved, also while the
// reload waits, and a save of another page then keeps it. A refused post
// changed none of them, and leaves them alone.
struct EditorReset {
    bool armed = false;
    ~EditorReset() {
        if (!armed || !theConfig) return;
        for (int i = 0; i < theConfig->itemCount; i++) {
            ConfigItem* item = theConfig->items[i];
            if (!item) continue;
            ConfigItem::copyValue(item->getType(), item->editorValue, item->fileValue);
            item->editorNote.set("");
        }
    }
};

}  // namespace

// The socket stays the caller's and must outlive this object; tlsConnection() passes one held by
// its own unique_ptr.
HTTPServer::HTTPServer(Socket* socket) : socket(socket) {}

// The caller owns the request returned. The deadline is local, so it covers the head and ends with
// this call; a malformed head throws.
HTTPRequest* HTTPServer::readRequest(Socket* socket) {
    // What follows the head (a body, a command session) has its own limits.
    ReadDeadline deadline(socket->getFd(), ReadDeadline::headSeconds());
    return new HTTPRequest(socket->getInputStream(), &deadline);
}

// Chooses the page served for a plug-in start page: the given uri, or the info page when the
// signed plug-in is not installed completely. It needs both the archive and a version marker file.
// handle() calls it just for uris ending in ".html", so one with a query after the name comes
// through unchanged.
std::string HTTPServer::pluginPage(const std::string& given, const std::string& httpDir) {
    std::string uri = given;
    bool netscape = false;
    if (uri == "/Discloom/4netscape.html" && exists(httpDir + "/Discloom/4netscape/swing.jar")) {
        uri = "/Discloom/4netscape/swing.html";
        netscape = true;
    }
    if (netscape || endsWith(uri, "/4MJR.html") || endsWith(uri, "/4pluginIE.html") ||
        endsWith(uri, "/4pluginRSA.html")) {
        std::string archive = httpDir + "/Discloom/4pluginRSA/Discloom.jar";
        std::string version = "2.6.8";
        // A trailing letter is dropped so that each letter release of a version counts as the same
        // one: "2.6.8b" would become "2.6.8", while "2.6.8" stays as it is.
        if (!version.empty() && version.back() >= 'a' && version.back() <= 'z') version.pop_back();
        std::string marker = httpDir + "/Discloom/4pluginRSA/version-" + version;
        bool found = exists(marker);
        // Tries "version-2.6.8" first, then "version-2.6.8a" to "version-2.6.8z", and stops at the
        // first marker that exists.
        for (char c = 'a'; !found && c <= 'z'; c++) found = exists(marker + c);
        if (!exists(archive) || !found) uri = "/Discloom/4pluginRSA/info.html";
    }
    return uri;
}

void HTTPServer::run() {
    Log* log = processLog();
    if (writesLevel(log, 6)) log->log(6, String::tmp->append("HTTPServer::run() start ")->append(socket->getFd()));
    // The socket's own descriptor: one per connection, however many are open.
    auto out = std::make_unique<PrintWriter>(socket->getFd(), PrintWriter::Borrowed{});
    // Checked before the first byte is looked at, so a refused connection never gets as far as a
    // TLS handshake.
    if (socket->isRefused()) {
        refuse(out.get());
        return;
    }
    // One time limit for the head, the look at its first byte included.
    ReadDeadline deadline(socket->getFd(), ReadDeadline::headSeconds());
    // A result of -1 (closed, failed or out of time) also goes on to handle(), where the request
    // reader meets the same condition and deals with it.
    if (firstByte(&deadline) == kTLSHandshake) {
        tlsConnection();
        return;
    }
    handle(out.get(), &deadline, true);
}

// Returns the byte as 0 to 255, or -1 when none can be had. The unsigned char matters: a byte 0xFF
// comes back as 255 and cannot be mistaken for -1.
int HTTPServer::firstByte(ReadDeadline* deadline) {
    // Peeked, not taken: the request reader still finds it.
    unsigned char c = 0;
    // The request usually comes with the connection: a look without waiting
    // first, and the reader then need not wait for it either.
    ssize_t ready = recv(socket->getFd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (ready == 1) {
        deadline->sawBytes();
        return c;
    }
    if (ready == 0) return -1;
    // These three errors just mean that nothing has arrived yet, so waiting makes sense; any other
    // means that the connection is broken.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    // False means that the time for the head is used up. Otherwise the recv below may block, and a
    // timeout there also ends as -1.
    if (!deadline->beforeWait()) return -1;
    for (;;) {
        ssize_t n = recv(socket->getFd(), &c, 1, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 ? c : -1;
    }
}

// Runs the HTTP side over an encrypted connection. The relay thread moves bytes between the TLS
// socket and pair[1], while a second HTTPServer reads requests from pair[0] and writes its answers
// there.
void HTTPServer::tlsConnection() {
    Log* log = processLog();
    // The same switch and credentials as the command sessions over SSL.
    if (!theConfig->getActiveBoolean("SSL")) {
        // The client gets no HTTP error, since it is in the middle of a TLS handshake and could
        // not read a plain answer.
        log->log(3, String::tmp->append("HTTPS from ")->append(socket->getPeerName())->append(" refused: SSL is off"));
        return;
    }
    std::string peer = socket->getPeerName()->str();
    FilePath certificate(String::tmp->append(&theConfig->configDir)->append("/ssl.pem"), true);
    std::string certFile = exists(certificate.str()) ? certificate.str() : std::string();
    std::unique_ptr<SSLSocket> tls;
    try {
        tls = std::make_unique<SSLSocket>(socket, certFile.c_str());
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        log->log(3, String::tmp->append("HTTPS from ")->append(peer.c_str())->append(": ")->append(e->getMessage()));
        return;
    }
    // Close-on-exec keeps a program started by another thread from inheriting an end. A stray copy
    // would hold the pair open, and the other side would never see it close.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw new Exception("HTTPS: no socket pair: %s", strerror(errno));
    // A socket pair has no network peer, so the client's address is handed to the inner socket.
    // The access log, the metrics check and the password throttle all ask that socket who the peer
    // is. Text that is no IPv4 address leaves the structure zeroed.
    struct sockaddr_in address = {};
    if (inet_pton(AF_INET, peer.c_str(), &address.sin_addr) == 1) address.sin_family = AF_INET;
    auto inner = std::make_unique<Socket>(pair[0], address);
    std::thread relay;
    try {
        relay = std::thread(relayTLS, tls.get(), pair[1]);
    } catch (const std::system_error&) {
        // No relay exists to close this end. The other end already belongs to inner, which is
        // destroyed as the exception leaves.
        close(pair[1]);
        throw new Exception("%s", "HTTPS: no thread for the connection");
    }
    // Whatever the HTTP side does, its end closes first (the relay then
    // passes on the rest and stops), and the relay ends before the TLS side.
    struct Finish {
        std::unique_ptr<Socket>& inner;
        std::thread& relay;
        // The order is essential: joining first would wait for a relay that still sees an open
        // HTTP end. The join cannot be left out either, because destroying a joinable std::thread
        // terminates the process.
        ~Finish() {
            inner.reset();
            relay.join();
        }
    } finish{inner, relay};
    // The server, writer and deadline are declared after finish, so they are gone before it closes
    // the inner socket whose descriptor they use.
    HTTPServer server(inner.get());
    server.tls = true;
    auto out = std::make_unique<PrintWriter>(inner->getFd(), PrintWriter::Borrowed{});
    ReadDeadline deadline(inner->getFd(), ReadDeadline::headSeconds());
    // Command sessions are not offered here: BrnP or BrnPS sent inside TLS is answered with 501.
    server.handle(out.get(), &deadline, false);
}

// Handles exactly one request. For a command such as BrnP the request holds just the method, and
// the rest of the stream is still unread for the session that takes over; its uri is therefore
// empty, and the uri check below applies to the HTTP methods alone.
void HTTPServer::handle(PrintWriter* out, ReadDeadline* deadline, bool commandSessions) {
    Log* log = processLog();
    std::unique_ptr<HTTPRequest> request(new HTTPRequest(socket->getInputStream(), deadline));
    const String& method = request->method;
    bool get = method.equalsIgnoreCase("GET"), head = method.equalsIgnoreCase("HEAD");
    bool post = method.equalsIgnoreCase("POST");
    // PUT and DELETE carry a target only where the API takes them.
    bool apiOnly = request->api && (method.equalsIgnoreCase("PUT") || method.equalsIgnoreCase("DELETE"));
    std::string uri = request->uri.str();

    if (get || head || post || apiOnly) {
        if (writesLevel(log, 6))
            log->log(6, String::tmp->append(socket->getPeerName())
                            ->append(" <")
                            ->append(&method)
                            ->append("> <")
                            ->append(&request->uri)
                            ->append("> <")
                            ->append(&request->protocol)
                            ->append(">"));
        // Two dots are refused anywhere in the target, even inside a name or a query: "/a..b" gets
        // 404 as well. So does a target in absolute form, which does not begin with a slash.
        if (uri.find("..") != std::string::npos || !startsWith(uri, "/")) {
            answer(HTTPResponse::notFound(), request.get(), socket, out);
            log->log(6, "HTTPServer::run() end");
            return;
        }
    }
    // The first match wins, so metrics and API targets never reach the page code. "/metrics?x"
    // matches, "/metricsx" does not and is looked up as a file, and a POST to "/metrics" falls
    // through to 501.
    if ((get || head) && (uri == "/metrics" || startsWith(uri, "/metrics?"))) {
        metricsAnswer(request.get(), out);
    } else if ((get || head || post || apiOnly) && ApiRouter::handles(uri)) {
        apiAnswer(request.get(), out);
    } else if (get || head) {
        DaemonPageEnvironment env;
        if (endsWith(uri, ".html")) request->uri.set(pluginPage(uri, env.httpDir()).c_str());
        serve(request.get(), out, false, false);
        log->log(6, "HTTPServer::run() OK");
    } else if (commandSessions && method.equalsIgnoreCase("BrnP")) {
        commandSession(socket);
    } else if (commandSessions && method.equalsIgnoreCase("BrnPS")) {
        sslSession();
    } else if (post && uri == "/burn.html") {
        burnForm(request.get(), out);
    } else if (post && startsWith(uri, "/config/")) {
        configForm(request.get(), out);
    } else if (post && endsWith(uri, ".jnlp")) {
        webStartPost(request.get(), out);
    } else if (post && startsWith(uri, "/cgi-bin/")) {
        cgiRun(request.get(), out);
    } else {
        answer(HTTPResponse::notImplemented(), request.get(), socket, out);
    }
    request.reset();
    log->log(6, "HTTPServer::run() end");
    out->close();
}

// Hands the request to the router, which writes the answer to out itself. The ApiRequest borrows
// the request, socket and writer, so it is valid just for this call.
void HTTPServer::apiAnswer(HTTPRequest* request, PrintWriter* out) {
    ApiRequest api;
    api.method = request->method.str();
    // handle() accepts methods in any case, so "put" is passed on as "PUT". The cast is needed
    // because toupper is undefined for negative char values.
    for (char& c : api.method) c = (char)toupper((unsigned char)c);
    std::string target = request->uri.str();
    // "/api/x?y=1" gives the path "/api/x"; without a question mark find returns npos and substr
    // keeps the whole target. The query can still be read from head.
    api.path = target.substr(0, target.find('?'));
    api.head = request;
    api.peer = socket->getPeerName()->str();
    api.tls = tls;
    api.socket = socket;
    api.out = out;
    ApiRouter::serve(api);
}

// The peer's address decides between the figures and a 403. For HEAD the head still carries the
// Content-Length of the unsent text, and the log shows 0 bytes because just send() counts them.
void HTTPServer::metricsAnswer(HTTPRequest* request, PrintWriter* out) {
    HTTPResponse response;
    std::string peer = socket->getPeerName()->str();
    if (Metrics::allowed(peer, theConfig->getActiveValue("metricsAddresses")->str())) {
        response.setBody(Metrics::text(), "text/plain; version=0.0.4");
    } else {
        processLog()->log(3, String::tmp->append("metrics refused to ")->append(peer.c_str()));
        response.setStatus(403);
        response.setBody(std::string("forbidden\n"), "text/plain");
    }
    if (request->method.equalsIgnoreCase("HEAD"))
        response.writeHead(out);
    else
        response.send(out);
    logAccess(request, socket, &response);
}

// Turns away a connection over the cap. The head is read all the same, because the method tells
// which kind of refusal the client understands: an "ERR" line for a command client, a 503 page for
// HTTP.
void HTTPServer::refuse(PrintWriter* out) {
    // Only a short look at the request: whoever holds connections beyond
    // the cap must not hold threads for long as well.
    int seconds = std::min(ReadDeadline::headSeconds(), kRefusalHeadSeconds);
    ReadDeadline deadline(socket->getFd(), seconds);
    std::unique_ptr<HTTPRequest> request(new HTTPRequest(socket->getInputStream(), &deadline));
    const String& method = request->method;
    processLog()->log(2, String::tmp->append("connection refused: ")
                             ->append(socket->getRefusedCap())
                             ->append(" connections (the maximum) are open"));
    if (method.equalsIgnoreCase("BrnP") || method.equalsIgnoreCase("BrnPS")) {
        std::string line =
            "ERR " + std::to_string(socket->getRefusedCap()) + " connections (the maximum) are already open\n";
        socket->write(line.data(), (int)line.size());
        return;
    }
    answer(HTTPResponse::unavailable(), request.get(), socket, out);
}

// Works alike for a plain and an SSL socket and returns when the session ends. The socket remains
// the caller's.
void HTTPServer::commandSession(Socket* s) {
    // The command loop keeps its own time limits; the head's limit must not
    // cut an idle session short.
    ReadDeadline::limitEachWait(s->getFd(), 0);
    auto session = std::make_unique<ServerPro>(s);
    session->run();
}

// Upgrades a command connection in place. The reply line goes out in plain text before the
// SSLSocket is made, since making it performs the handshake. With SSL switched off the client is
// told so and the session continues unencrypted. Unlike in tlsConnection(), a failed handshake is
// not caught here and leaves run() as an exception.
void HTTPServer::sslSession() {
    Log* log = processLog();
    auto say = [this](const char* line) { socket->write(line, (int)strlen(line)); };
    if (!theConfig->getActiveBoolean("SSL")) {
        say("SSL: not available\n");
        commandSession(socket);
        return;
    }
    log->log(3, "Switching to SSL...");
    FilePath certificate(String::tmp->append(&theConfig->configDir)->append("/ssl.pem"), true);
    std::unique_ptr<SSLSocket> ssl;
    ReadDeadline::limitEachWait(socket->getFd(), 0);
    if (exists(certificate.str())) {
        say("SSL: JRE\n");
        ssl = std::make_unique<SSLSocket>(socket, certificate.c_str());
        log->log(3, "JRE SSL_accept OK");
    } else {
        say("SSL: internal\n");
        ssl = std::make_unique<SSLSocket>(socket, "");
        log->log(3, "SSL_accept OK");
    }
    commandSession(ssl.get());
}

// Returns false when it has already answered with 413, so the caller must then return without
// answering again. True means that decoded holds the whole form; a body cut short throws. The rule
// is a FormDecoder::Rule passed as an int.
bool HTTPServer::readForm(HTTPRequest* request, PrintWriter* out, int rule, std::string& decoded) {
    if (request->contentLength > MAX_FORM_BODY) {
        processLog()->log(2, String::tmp->append("request body too large: ")->append(request->contentLength));
        answer(HTTPResponse::tooLarge(), request, socket, out);
        return false;
    }
    MarkableInputStream* in = socket->getInputStream();
    // The body gets a time limit of its own, as long as the head's, and it covers the body as a
    // whole rather than each byte.
    ReadDeadline deadline(socket->getFd(), ReadDeadline::headSeconds());
    auto readByte = [&]() -> int {
        // The deadline is consulted just when nothing is buffered, which is when read() would have
        // to wait. Once time is up, -1 tells the decoder that no more bytes come.
        if (in->available() == 0 && !deadline.beforeWait()) return -1;
        return in->read();
    };
    bool complete = FormDecoder::decode(readByte, request->contentLength, (FormDecoder::Rule)rule, decoded);
    // A cut-off form must not be applied as if it were whole.
    if (!complete) throw new Exception("%s", "incomplete request body");
    return true;
}

// Applies a posted configuration form and answers with a page in either case. A refused form is no
// HTTP error: the page is served again with formApplied false, and answerForm supplies what was
// posted and the notes on it.
void HTTPServer::configForm(HTTPRequest* request, PrintWriter* out) {
    Log* log = processLog();
    log->log(2, String::tmp->append("POST ")->append(&request->uri));
    // The body is read before the lock is taken, so a slow client cannot
    // hold up the other form posts.
    std::string decoded;
    if (!readForm(request, out, FormDecoder::CONFIG_FORM, decoded)) return;
    // Password guesses from one address slow down after a few failures; the
    // wait comes before the lock, so other visitors are not held up.
    LoginThrottle& throttle = LoginThrottle::editor();
    std::string address = socket->getPeerName()->str();
    bool turn = throttle.waitTurn(address);
    std::lock_guard<std::mutex> guard(configFormLock);
    // Declared after the lock and before the form, so it runs once the page has been sent and
    // answerForm is gone, but while the lock is still held. Moving it above the lock would let
    // another post see half-reset items.
    EditorReset reset;
    // The posted values and notes live in this form, for this answer only.
    EditorForm answerForm;
    bool formApplied = false, supportError = false;
    std::string uri = request->uri.str();
    try {
        // Thrown inside the try so that a visitor who must wait gets the form page back like any
        // other refusal, without the password being looked at.
        if (!turn) throw new Exception("Too many failed passwords; try again later.");
        String form(decoded);  // the editor reads it; it stays ours
        theConfig->applyForm(&form, &answerForm);
        // Both flags are set as soon as the form is accepted. Should a later step throw, the form
        // still counts as applied and the editor values are still reset.
        formApplied = true;
        reset.armed = true;
        ConfigItem* password = theConfig->getItem("password");
        if (uri.find("/config/") != std::string::npos && uri.find("/support.html") != std::string::npos) {
            std::lock_guard<std::mutex> errorGuard(theConfig->errorLock);
            // A post from the support page clears the recorded error instead of asking for a
            // reload. Errors above level 99 stay: 99 is cleared, 100 is kept.
            if (theConfig->errorLevel <= 99) {
                theConfig->errorText.set("");
                theConfig->errorHelp.set("");
                theConfig->errorLevel = 0;
            }
        } else {
            theConfig->requestReload();
        }
        if (password) answerForm.setNote(password, "<font color=\"#008000\">OK</font>");
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        log->log(5, String::tmp->append("HTTPServer::run(): ")->append(e->getMessage()));
        // Just a wrong password counts against the address. A bad value does not, nor does the
        // "try again later" exception above, which is a plain Exception.
        if (dynamic_cast<WrongPasswordException*>(e.get()) != nullptr) throttle.failedNow(address);
        if (uri.find("/support.html") != std::string::npos) {
            request->uri.set("/support.html");
            supportError = true;
        }
    }
    // serve() takes no form argument, so this object must stay in scope until the page has been
    // rendered.
    EditorForm::Answering answering(&answerForm);
    serve(request, out, formApplied, supportError);
}

// The posted values are stored under the client's address before serve() renders the jnlp page,
// and serve() gives the renderer that same address. A GET with a query takes the matching path
// through storeQuery().
void HTTPServer::webStartPost(HTTPRequest* request, PrintWriter* out) {
    Log* log = processLog();
    log->log(2, String::tmp->append("POST jnlp ")->append(&request->uri));
    std::string decoded;
    if (!readForm(request, out, FormDecoder::WEB_START, decoded)) return;
    WebStartStore::instance().storePost(decoded, socket->getPeerName()->str());
    serve(request, out, false, false);
    log->log(2, "POST jnlp end");
}

// Runs a program with the request body as its input and sends what it prints. Input and output are
// moved in one poll loop, so a program that writes before it has read everything cannot block
// against this side. The output is collected in memory and sent after the loop; the program
// supplies everything after the status line.
void HTTPServer::cgiRun(HTTPRequest* request, PrintWriter* out) {
    Log* log = processLog();
    log->log(2, String::tmp->append("POST2 ")->append(&request->uri));
    FilePath program(String::tmp->append(cgiDir)->append("/")->append(&request->uri), true);
    struct stat st;
    if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        answer(HTTPResponse::notImplemented(), request, socket, out);
        return;
    }
    Process cgi(program.c_str());
    cgi.start(nullptr, false);
    std::string text = "HTTP/1.0 200 OK\n";
    MarkableInputStream* in = socket->getInputStream();
    int bodyLeft = request->contentLength > 0 ? request->contentLength : 0;
    int passed = 0;
    std::string pending;  // body bytes read from the client, not yet taken by the program
    // Without a body the input is closed at once, so a program that reads to the end does not wait
    // for bytes that never come.
    if (bodyLeft == 0) cgi.closeStdin();
    for (int round = 0;; round++) {
        struct pollfd fds[2];
        int n = 0;
        fds[n++] = {cgi.stdoutFd(), POLLIN, 0};
        // The input pipe is polled just while there is something to pass on. An idle pipe is
        // nearly always writable and would make poll return at once, round after round.
        bool feeding = cgi.stdinFd() >= 0 && (bodyLeft > 0 || !pending.empty());
        if (feeding) fds[n++] = {cgi.stdinFd(), POLLOUT, 0};
        int r = poll(fds, n, cgiSilenceSeconds * 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // 60 seconds of silence, or a failed wait
        log->debug("POST2", "i = %d %d", passed, round);
        // A program that closes its output may raise POLLHUP without POLLIN. Reading then returns
        // 0, which is what ends the loop normally, even if part of the body is still unsent.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char piece[4096];
            int got = cgi.readRaw(piece, sizeof piece);
            log->debug("POST2", "n = %d", got);
            if (got <= 0) break;
            text.append(piece, got);
            log->debug("POST2", "%s", "*");
        }
        if (feeding && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            if (pending.empty()) {
                // One wait for the client, then whatever it has already sent.
                ReadDeadline::limitEachWait(socket->getFd(), cgiSilenceSeconds);
                int c = in->read();
                if (c < 0) {
                    bodyLeft = 0;  // the client ended its body early
                } else {
                    pending += (char)c;
                    bodyLeft--;
                    while (bodyLeft > 0 && in->available() > 0 && pending.size() < 4096) {
                        pending += (char)in->read();
                        bodyLeft--;
                    }
                }
            }
            if (!pending.empty()) {
                // The program may take less than offered: of 4096 bytes with 1000 taken, 3096 stay
                // at the front for the next round, and the client is not read again until they are
                // gone.
                int w = cgi.writeRaw(pending.data(), (int)pending.size());
                if (w < 0) {
                    pending.clear();  // the program has stopped reading
                    bodyLeft = 0;
                } else {
                    pending.erase(0, (size_t)w);
                    passed += w;
                }
            }
            // Closing the input tells the program that the body is complete. It must wait until
            // pending is empty, or the last bytes would be lost.
            if (bodyLeft == 0 && pending.empty()) cgi.closeStdin();
        }
    }
    ReadDeadline::limitEachWait(socket->getFd(), 0);
    out->write(text.data(), 0, (int)text.size());
    // Never sent; it just gives the log line its default status of 200 and a byte count of 0.
    HTTPResponse logged;
    logAccess(request, socket, &logged);
    log->log(2, "POST2 end");
}

// Maps the uri to a file in steps that each may rewrite it: known queries are cut off, the Host
// picks a root, a directory becomes its index, and a missing index becomes the status page.
// Whatever still does not exist goes on to the renderer or to setFile(), which throws.
void HTTPServer::serve(HTTPRequest* request, PrintWriter* out, bool formApplied, bool supportError) {
    Log* log = processLog();
    DaemonPageEnvironment env;
    std::string uri = request->uri.str();
    PageRenderer::Request page;
    if (startsWith(uri, "/status.html?interval=")) {
        // "/status.html?interval=30" gives 30. Text that is no number gives 0, and negative values
        // are raised to 0.
        page.refreshInterval = atoi(uri.c_str() + strlen("/status.html?interval="));
        if (page.refreshInterval < 0) page.refreshInterval = 0;
        uri = "/status.html";
    }
    size_t jnlp = uri.find(".jnlp?");
    if (jnlp != std::string::npos) {
        // For "/app.jnlp?a=1" the match is at 4, so the query starts at 10 ("a=1") and the uri is
        // cut to 9 characters, "/app.jnlp". The query must be copied out before the cut.
        std::string query = uri.substr(jnlp + 6);
        uri.resize(jnlp + 5);
        WebStartStore::instance().storeQuery(query, socket->getPeerName()->str());
    }
    std::string httpDir = env.httpDir();
    std::string root = httpDir;
    std::string host = request->host.str();
    // A directory named after the Host header serves as that host's own root. The header comes
    // from the client and was not covered by the check for two dots in handle(), so names that
    // could lead out of httpDir are ruled out before the disk is asked. Any other host uses
    // httpDir itself.
    if (!host.empty() && host.find('/') == std::string::npos && host != "." && host != ".." &&
        isDirectory(httpDir + "/" + host))
        root = httpDir + "/" + host;

    std::string path = FilePath((root + "/" + uri).c_str()).str();
    // One look at the path answers both questions below.
    struct stat st;
    bool found = stat(path.c_str(), &st) == 0;
    // Whether st still describes path (the file answer takes it as its look).
    bool looked = found;
    if (found && S_ISDIR(st.st_mode)) {
        looked = false;
        // Without the final slash a browser would resolve the index page's relative links against
        // the parent directory, so "/docs" is first redirected to "/docs/".
        if (!endsWith(uri, "/")) {
            answer(HTTPResponse::redirect((uri + "/").c_str()), request, socket, out);
            return;
        }
        // index.html goes before toc.html. With neither present the name is still set to
        // index.html, so that "/" becomes "/index.html" and reaches the status page fallback
        // below.
        if (exists(path + "/index.html"))
            uri += "index.html";
        else if (exists(path + "/toc.html"))
            uri += "toc.html";
        else
            uri += "index.html";
        path = FilePath((root + "/" + uri).c_str()).str();
        found = exists(path);
    }
    if (!found) {
        if (uri == "/index.html") {
            // Without an index the status page is the home page.
            uri = "/status.html";
            path = FilePath((root + "/" + uri).c_str()).str();
            looked = false;
        } else if (startsWith(uri, "/Discloom/doc/")) {
            answer(HTTPResponse::redirect((documentationSite + uri).c_str()), request, socket, out);
            return;
        }
    }
    // From here on the request carries the resolved uri, so a request for "/" is logged as, say,
    // "/index.html".
    request->uri.set(uri.c_str());

    std::unique_ptr<HTTPResponse> response(new HTTPResponse());
    // Pages are rendered afresh for each request and carry no Last-Modified, so If-Modified-Since
    // matters just for the other files, which setFile() may answer with 304.
    if (endsWith(path, ".html") || endsWith(path, ".htm") || endsWith(path, ".jnlp")) {
        page.uri = uri;
        page.host = host;
        page.peer = socket->getPeerName()->str();
        page.languages = &request->acceptLanguage;
        page.formApplied = formApplied;
        page.supportError = supportError;
        PageRenderer renderer(env);
        std::string text = renderer.renderPage(page, path, root);
        response->setBody(text, endsWith(path, ".jnlp") ? "application/x-java-jnlp-file" : "text/html");
    } else {
        // st is passed on just while it still describes path. After a switch to an index or status
        // page it would hold the directory's or a failed look's data, so setFile() must look for
        // itself.
        response->setFile(path.c_str(), request->ifModifiedSince, looked ? &st : nullptr);
        if (request->ifModifiedSince != 0)
            log->debug(
                "HTTPRequest2",
                String::tmp->append("ifModifiedSince = ")->append(HTTPResponse::httpDate(request->ifModifiedSince)));
    }
    if (request->method.equalsIgnoreCase("HEAD"))
        response->writeHead(out);
    else
        response->send(out);
    logAccess(request, socket, response.get());
}
