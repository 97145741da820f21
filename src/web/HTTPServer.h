#pragma once

#include <string>

class HTTPRequest;
class PrintWriter;
class Socket;
class PageEnvironment;
class ReadDeadline;

// Serves one accepted connection: a browser request (GET, HEAD, POST)
// answered with one response, or a command session after the greeting
// token "BrnP" (in the clear) or "BrnPS" (over SSL). A connection whose
// first byte starts a TLS handshake is HTTPS: its requests are served like
// those in the clear (command sessions excepted).
class HTTPServer {
public:
    static constexpr int MAX_FORM_BODY = 1 << 20;  // bytes of a form post kept in memory
    // The fixed directory of the CGI programs ("/var/Burnerd/http"), and the
    // seconds a CGI exchange may stay quiet (60). Changed by tests only.
    static std::string cgiDir;
    static int cgiSilenceSeconds;
    // The longest look at the request of a connection beyond the cap.
    static constexpr int kRefusalHeadSeconds = 5;

    explicit HTTPServer(Socket* socket);  // the socket is not owned

    // Serves the connection; exceptions go to the caller, which logs them
    // and closes the connection.
    void run();
    // Answers a GET, HEAD or POST with a file or a page.
    void serve(HTTPRequest* request, PrintWriter* out, bool formApplied, bool supportError);

    // A new request read from the socket, with the time limit for its head.
    static HTTPRequest* readRequest(Socket* socket);

    // The URI after the plug-in page rules (httpDir: the web tree).
    static std::string pluginPage(const std::string& uri, const std::string& httpDir);

    // Where missing files of the client documentation are found online.
    static std::string documentationSite;

private:
    static constexpr int kTLSHandshake = 0x16;  // the first byte of a TLS record of that type
    // The first byte of the connection, left unread; -1 when none came in time.
    int firstByte(ReadDeadline* deadline);
    // Serves an HTTPS connection through a local socket pair (see TLSRelay).
    void tlsConnection();
    // Reads one request and answers it; command sessions only when allowed.
    void handle(PrintWriter* out, ReadDeadline* deadline, bool commandSessions);
    // A connection beyond the cap: HTTP 503 for a page, an ERR line for a
    // command client.
    void refuse(PrintWriter* out);
    void commandSession(Socket* s);
    // A request under /api/v1/ (see ApiRouter).
    void apiAnswer(HTTPRequest* request, PrintWriter* out);
    // /metrics, to the addresses of the item metricsAddresses only.
    void metricsAnswer(HTTPRequest* request, PrintWriter* out);
    void sslSession();
    void configForm(HTTPRequest* request, PrintWriter* out);
    void webStartPost(HTTPRequest* request, PrintWriter* out);
    void cgiRun(HTTPRequest* request, PrintWriter* out);
    // The burn page's form post (BurnForm.cpp).
    void burnForm(HTTPRequest* request, PrintWriter* out);
    // Reads and decodes a form body; false (after answering) when it is too large.
    bool readForm(HTTPRequest* request, PrintWriter* out, int rule, std::string& decoded);

    Socket* socket;
    bool tls = false;  // the connection is HTTPS (served through the relay)
};
