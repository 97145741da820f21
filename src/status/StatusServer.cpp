/*
 * Answers requests on the status port with a redirect to the status page on the main port. The
 * thread body, run, opens the listener and then handles connections one at a time; serveOne reads
 * a request, picks the host name and sends the answer. An exception from one request is logged and
 * the loop goes on to the next.
 */
#include "status/StatusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "sys/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

namespace {

// A host name or IPv4 address: the Host header goes into the Location
// header, so anything else is not passed on.
bool plainHost(const std::string& host) {
    // 253 characters is the longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// Asks for the address this connection arrived on, which suits a machine with several addresses.
// Anything but IPv4, or a failing call, gives "localhost".
std::string localAddress(int fd) {
    struct sockaddr_in addr {};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) return text;
    }
    return "localhost";
}

}  // namespace

std::string StatusServer::redirectTarget(const std::string& given, const std::string& fallbackHost, int port) {
    // Without a colon, find returns npos and the whole text is kept. "burner:81" becomes "burner",
    // while "[::1]:81" is cut to "[", which plainHost refuses, so the fallback is used.
    std::string host = given.substr(0, given.find(':'));
    if (!plainHost(host)) host = fallbackHost;
    return "http://" + host + ":" + std::to_string(port & 0xffff) + "/status.html";
}

void StatusServer::serveOne(Socket* socket) {
    std::unique_ptr<HTTPRequest> request(HTTPServer::readRequest(socket));
    int port = theConfig->getActiveInt("portNo");
    std::string target = redirectTarget(request->host.str(), localAddress(socket->getFd()), port);
    std::unique_ptr<HTTPResponse> response(HTTPResponse::redirect(target.c_str()));
    PrintWriter out(socket->getFd(), PrintWriter::Borrowed{});
    response->send(&out);
}

void StatusServer::run() {
    Log* log = processLog();
    log->debug("StatusServer", "started");
    std::unique_ptr<ServerSocket> listener;
    try {
        // If the port cannot be opened, the error is logged and only this thread ends.
        listener = std::make_unique<ServerSocket>(theConfig->statusPortNo & 0xffff);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        log->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
        return;
    }
    // The counter also advances after a failed accept, so the logged numbers can have gaps.
    for (int counter = 1;; counter++) {
        std::unique_ptr<Socket> socket;
        try {
            socket.reset(listener->accept());
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            log->debug("StatusServer", String::tmp->append("Exception: ")->append(e->getMessage()));
            // Out of descriptors or similar: do not spin.
            sleep(1);
            continue;
        }
        log->debug("StatusServer", "Status-Request %d accepted", counter);
        try {
            serveOne(socket.get());
            // Released before the log line, so "terminated" is written after the socket object is
            // gone. On an exception the unique_ptr releases it at the end of the round.
            socket.reset();
            log->debug("StatusServer", "Status-Request %d terminated", counter);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            log->debug("StatusServer", "Exception: %s", e->getMessage());
        }
    }
}
