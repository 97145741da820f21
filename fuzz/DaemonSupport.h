#pragma once
// For the targets that drive a whole connection: a configuration in the
// scratch directory whose tool paths all point at an empty directory (so no
// external program ever runs), the process-wide stores built from it, and
// the peer end of a socket pair that sends the input and drains the replies.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "burn/WriterQueues.h"
#include "config/Config.h"
#include "daemon/Reload.h"

namespace fuzzsupport {

// httpDir: the web tree pages come from (empty: an empty scratch tree).
inline void daemonEnvironment(const std::string& httpDir = "") {
    const std::string base = scratchDir();
    for (const char* d : {"/etc", "/bin", "/tools", "/spool", "/projects", "/export", "/http", "/log"})
        mkdir((base + d).c_str(), 0700);
    setenv("CONFIGDIR", (base + "/etc").c_str(), 1);
    unsetenv("BurnerdConfig");
    setenv("BINDIR", (base + "/bin").c_str(), 1);
    setenv("TOOLSDIR", (base + "/tools").c_str(), 1);
    setenv("SPOOLDIR", (base + "/spool").c_str(), 1);
    setenv("PROJECTSDIR", (base + "/projects").c_str(), 1);
    setenv("EXPORTDIR", (base + "/export").c_str(), 1);
    setenv("HTTPDIR", (httpDir.empty() ? base + "/http" : httpDir).c_str(), 1);
    setenv("LOGDIR", (base + "/log").c_str(), 1);
    writeFile(base + "/etc/config",
              "# fuzz session\nmaxOpenConnections=1000\nmaxOpenSessions=1000\n"
              "maxMBytesInSpoolDir=20\nmaxMBytesPerSession=5\nreservedMBytes=0\n");
    writeFile(base + "/etc/greeting", "Hello\n");
    writeFile(base + "/etc/waitForCD", "Insert a disc\n");
    writeFile(base + "/export/shared.txt", "exported\n");
    theConfig = new Config();
    String none("");
    theConfig->load(&none);
    // Replies to a peer that left must not end the fuzzer.
    signal(SIGPIPE, SIG_IGN);
    renewWriterQueuesAndStores();
}

// The peer: sends everything, closes its sending side, reads until the
// daemon's side closes (each wait bounded), then closes.
inline void peer(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    static thread_local char sink[65536];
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

}  // namespace fuzzsupport
