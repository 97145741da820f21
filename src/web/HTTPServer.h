#ifndef BURNERD_WEB_HTTPSERVER_H
#define BURNERD_WEB_HTTPSERVER_H

#include <string>

class HTTPRequest;
class PrintWriter;
class Socket;
class PageEnvironment;

// Serves one accepted connection: a browser request (GET, HEAD, POST)
// answered with one response, or a command session after the greeting
// token "BrnP" (in the clear) or "BrnPS" (over SSL).
class HTTPServer {
public:
    static constexpr int MAX_FORM_BODY = 1 << 20;   // bytes of a form post kept in memory
    // The fixed directory of the CGI programs ("/var/Burnerd/http"), and the
    // seconds a CGI exchange may stay quiet (60). Changed by tests only.
    static std::string cgiDir;
    static int cgiSilenceSeconds;
    // The longest look at the request of a connection beyond the cap.
    static constexpr int kRefusalHeadSeconds = 5;

    explicit HTTPServer(Socket* socket);   // the socket is not owned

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
    // A connection beyond the cap: HTTP 503 for a page, an ERR line for a
    // command client.
    void refuse(PrintWriter* out);
    void commandSession(Socket* s);
    void sslSession();
    void configForm(HTTPRequest* request, PrintWriter* out);
    void webStartPost(HTTPRequest* request, PrintWriter* out);
    void cgiRun(HTTPRequest* request, PrintWriter* out);
    // Reads and decodes a form body; false (after answering) when it is too large.
    bool readForm(HTTPRequest* request, PrintWriter* out, int rule, std::string& decoded);

    Socket* socket;
};

#endif
