// A whole command session: the input is what a client sends after "BrnP"
// (command lines and raw upload bytes), played into a session over a socket
// pair while its replies are read and dropped.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "DaemonSupport.h"
#include "protocol/LoginThrottle.h"
#include "protocol/ServerPro.h"
#include "sys/Socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (fuzzsupport::daemonEnvironment(), fuzzsupport::quietLog(), true);
    (void)once;
    // Wrong passwords of earlier inputs must not make this one wait its turn.
    LoginThrottle::logins().forgetAll();
    LoginThrottle::editor().forgetAll();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    std::thread client(fuzzsupport::peer, fds[0], data, size);
    {
        auto socket = std::make_unique<Socket>(fds[1]);
        auto session = std::make_unique<ServerPro>(socket.get());
        session->run();
        session.reset();
    }
    client.join();
    return 0;
}
