// A whole command session: the input is what a client sends after "BrnP"
// (command lines and raw upload bytes), played into a session over a socket
// pair while its replies are read and dropped. The configuration points
// every tool at an empty directory, so no external program ever runs.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "burn/WriterQueues.h"
#include "config/Config.h"
#include "daemon/Socket.h"
#include "protocol/ServerPro.h"

namespace {

void setUp() {
    const std::string base = fuzzsupport::scratchDir();
    for (const char* d : {"/etc", "/bin", "/tools", "/spool", "/projects", "/export", "/http", "/log"})
        mkdir((base + d).c_str(), 0700);
    setenv("CONFIGDIR", (base + "/etc").c_str(), 1);
    unsetenv("BurnerdConfig");
    setenv("BINDIR", (base + "/bin").c_str(), 1);
    setenv("TOOLSDIR", (base + "/tools").c_str(), 1);
    setenv("SPOOLDIR", (base + "/spool").c_str(), 1);
    setenv("PROJECTSDIR", (base + "/projects").c_str(), 1);
    setenv("EXPORTDIR", (base + "/export").c_str(), 1);
    setenv("HTTPDIR", (base + "/http").c_str(), 1);
    setenv("LOGDIR", (base + "/log").c_str(), 1);
    fuzzsupport::writeFile(base + "/etc/config",
                           "# fuzz session\nmaxOpenConnections=1000\nmaxOpenSessions=1000\n"
                           "maxMBytesInSpoolDir=20\nmaxMBytesPerSession=5\nreservedMBytes=0\n");
    fuzzsupport::writeFile(base + "/etc/greeting", "Hello\n");
    fuzzsupport::writeFile(base + "/etc/waitForCD", "Insert a disc\n");
    fuzzsupport::writeFile(base + "/export/shared.txt", "exported\n");
    theConfig = new Config();
    String none("");
    theConfig->load(&none);
    // Replies to a client that left must not end the fuzzer.
    signal(SIGPIPE, SIG_IGN);
    buildWriterQueues();
}

// The client: sends everything, closes its sending side, reads until the
// session closes (each wait bounded).
void client(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    char sink[65536];
    while (done < size) {
        struct pollfd p[1] = {{fd, POLLIN | POLLOUT, 0}};
        if (poll(p, 1, 10000) <= 0) break;
        if (p[0].revents & POLLIN) {
            if (::read(fd, sink, sizeof sink) <= 0) break;
        }
        if (p[0].revents & POLLOUT) {
            ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) done += (size_t)n;
        }
        if (p[0].revents & (POLLERR | POLLHUP)) break;
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        if (::read(fd, sink, sizeof sink) <= 0) break;
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (setUp(), fuzzsupport::quietLog(), true);
    (void)once;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    std::thread peer(client, fds[0], data, size);
    {
        auto socket = std::make_unique<Socket>(fds[1]);
        auto session = std::make_unique<ServerPro>(socket.get());
        session->run();
        session.reset();
    }
    peer.join();
    return 0;
}
