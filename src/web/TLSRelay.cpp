#include "web/TLSRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "protocol/SSLSocket.h"

namespace {

// Client bytes held for the HTTP side at most; beyond it the client waits.
constexpr size_t kHeldBytes = 65536;

}  // namespace

void relayTLS(SSLSocket* tls, int end) {
    // Non-blocking toward the HTTP side: a server busy writing its answer
    // while the client keeps sending must not stop both of them.
    fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    std::string toServer;
    bool clientOpen = true, toServerOpen = true;
    char buf[16384];
    for (;;) {
        bool pending = clientOpen && toServer.size() < kHeldBytes && tls->hasPendingData();
        short toward = (short)(POLLIN | (toServer.empty() ? 0 : POLLOUT));
        short from = (short)(clientOpen && toServer.size() < kHeldBytes ? POLLIN : 0);
        // A closed client would wake poll at once every time: it is left out.
        struct pollfd p[2] = {{end, toward, 0}, {from ? tls->getFd() : -1, from, 0}};
        int r = poll(p, 2, pending ? 0 : 1000);
        if (r < 0 && errno != EINTR) break;
        if (r < 0) continue;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(end, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the answer is complete
            if (n > 0 && tls->write(buf, (int)n) < n) break;                    // the client takes nothing
        }
        if (!toServer.empty() && (p[0].revents & POLLOUT)) {
            ssize_t n = send(end, toServer.data(), toServer.size(), MSG_NOSIGNAL);
            if (n > 0)
                toServer.erase(0, (size_t)n);
            else if (n < 0 && errno != EINTR && errno != EAGAIN)
                toServer.clear();
        }
        if (clientOpen && toServer.size() < kHeldBytes && (pending || (p[1].revents & (POLLIN | POLLHUP | POLLERR)))) {
            int n = tls->readNow(buf, (int)sizeof buf);
            if (n < 0)
                clientOpen = false;
            else if (n > 0)
                toServer.append(buf, (size_t)n);
        }
        if (!clientOpen && toServer.empty() && toServerOpen) {
            // The HTTP side sees the end of the client's bytes.
            shutdown(end, SHUT_WR);
            toServerOpen = false;
        }
    }
    close(end);
}
