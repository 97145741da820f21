// A whole browser connection: the input is everything a browser (or
// anyone) sends on the daemon's port, served by the connection handler with
// the project's own web tree: routing, files, pages with their templates and
// translations, form posts and Web Start arguments. CGI programs are looked
// for in an empty directory, so none ever runs.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "DaemonSupport.h"
#include "foundation/Exception.h"
#include "protocol/LoginThrottle.h"
#include "sys/Socket.h"
#include "web/HTTPServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        fuzzsupport::daemonEnvironment(BURNERD_SOURCE_DIR "/http");
        fuzzsupport::quietLog();
        HTTPServer::cgiDir = fuzzsupport::scratchDir() + "/cgi";
        HTTPServer::cgiSilenceSeconds = 1;
        return true;
    }();
    (void)once;
    // Wrong passwords of earlier inputs must not make this one wait its turn.
    LoginThrottle::logins().forgetAll();
    LoginThrottle::editor().forgetAll();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    std::thread client(fuzzsupport::peer, fds[0], data, size);
    {
        auto socket = std::make_unique<Socket>(fds[1]);
        HTTPServer server(socket.get());
        try {
            server.run();
        } catch (Exception* raw) {
            // What the connection thread does: log and close.
            ExceptionPtr e(raw);
        }
    }
    client.join();
    return 0;
}
