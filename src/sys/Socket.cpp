#include "sys/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/MarkableInputStream.h"

int Socket::drainSeconds = 10;
int Socket::drainLimitSeconds = 60;
std::atomic<int> Socket::openCount{0};

int Socket::openConnections() { return openCount.load(); }

// The readers are made on first use, by the connection's own thread: the
// accept loop does not spend its time on them, and an HTTP request never
// needs the command protocol's 16 KiB buffer.
Socket::Socket(int d) : fd(d), in(nullptr), rawIn(nullptr), peerName("unknown"), readersOnDemand(true) {}

MarkableInputStream* Socket::getInputStream() {
    if (!in && readersOnDemand) in = new MarkableInputStream(fd, 4096);
    return in;
}

InputStream* Socket::getRawInputStream() {
    if (!rawIn && readersOnDemand) rawIn = new InputStream(fd, 16384);
    return rawIn;
}

Socket::Socket(int d, const struct sockaddr_in& peer) : Socket(d) {
    peerAddress = peer;
    peerGiven = peer.sin_family == AF_INET;
}

Socket::Socket() : fd(-1), in(nullptr), rawIn(nullptr) {}

Socket::~Socket() {
    delete rawIn;
    delete in;
    rawIn = nullptr;
    in = nullptr;
    if (fd < 0) return;
    // Let the peer see the end of the response, then read and drop what it
    // still sends until it closes or stays silent.
    shutdown(fd, SHUT_WR);
    char buf[4096];
    // A peer that keeps trickling bytes must not hold the thread for ever;
    // a refused one gets a second, the connections beyond the cap must not
    // pile up.
    int silence = refused ? 1 : drainSeconds;
    int limit = refused ? 1 : drainLimitSeconds;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Often the peer's end has arrived already: then it is taken without a wait.
    ssize_t first;
    do {
        first = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    } while (first < 0 && errno == EINTR);
    bool ended = first == 0 || (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK);
    while (!ended) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= limit) break;
        // poll, not select: a busy daemon has descriptors beyond FD_SETSIZE.
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, silence * 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd);
    fd = -1;
    if (counted) openCount.fetch_sub(1);
}

int Socket::write(const void* bytes, int count) {
    const char* p = static_cast<const char*>(bytes);
    int done = 0;
    while (done < count) {
        // MSG_NOSIGNAL: a peer that went away gives an error here, not SIGPIPE.
        ssize_t n = ::send(fd, p + done, (size_t)(count - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (int)n;
    }
    return done;
}

String* Socket::getPeerName() {
    // The peer of a connected socket never changes: ask the system once.
    if (peerKnown) return &peerName;
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    // accept already told the address of an accepted connection.
    if (peerGiven) addr = peerAddress;
    if (fd >= 0 && (peerGiven || (getpeername(fd, (struct sockaddr*)&addr, &len) == 0 && addr.sin_family == AF_INET))) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) {
            peerName.set(text);
            peerKnown = true;
        }
    }
    return &peerName;
}

ServerSocket::ServerSocket(int p, int attempts) : port(p), fd(-1) {
    // Non-blocking: acceptWaiting takes what is queued until the kernel says
    // there is no more (the accepted sockets block as before).
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw new Exception("socket() failed");
    Log* log = processLog();
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
        log->log(1, "SO_REUSEADDR activated");
    } else {
        int e = errno;
        log->log(1, String::tmp->append("set SO_REUSEADDR: errno = ")
                        ->append(e)
                        ->append(" <")
                        ->append(strerror(e))
                        ->append(">"));
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    for (int attempt = 1;; ++attempt) {
        if (bind(fd, (struct sockaddr*)&addr, sizeof addr) == 0) break;
        if (attempt >= attempts) {
            ::close(fd);
            fd = -1;
            throw new Exception(String::tmp->append("cannot bind socket to port ")->append(port));
        }
        sleep(1);
    }
    // A short queue drops the handshakes of a burst of clients; one that
    // then sends nothing waits for its own time limit.
    backlog = systemBacklog();
    if (listen(fd, backlog) != 0) {
        ::close(fd);
        fd = -1;
        throw new Exception("listen() failed");
    }
}

int ServerSocket::systemBacklog() {
    int value = 0;
    if (FILE* f = fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (fscanf(f, "%d", &value) != 1) value = 0;
        fclose(f);
    }
    return value > 0 ? value : SOMAXCONN;
}

Socket* ServerSocket::takeOne() {
    // The peer's address comes with the connection: no later question.
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int c;
    do {
        c = accept4(fd, (struct sockaddr*)&peer, &len, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0) return nullptr;
    Socket* s = new Socket(c, peer);
    s->counted = true;
    Socket::openCount.fetch_add(1);
    return s;
}

void ServerSocket::acceptWaiting(std::vector<Socket*>& taken, int max) {
    for (;;) {
        Socket* s = takeOne();
        if (s) {
            taken.push_back(s);
            if ((int)taken.size() >= max) return;
            continue;
        }
        int e = errno;
        // A client that gave up between its handshake and our accept.
        if (e == ECONNABORTED || e == EPROTO) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) {
            if (!taken.empty()) return;  // the next call reports it
            throw new Exception(String::tmp->append("accept() failed on port ")->append(port));
        }
        if (!taken.empty()) return;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            throw new Exception(String::tmp->append("accept() failed on port ")->append(port));
    }
}

Socket* ServerSocket::accept() {
    std::vector<Socket*> one;
    acceptWaiting(one, 1);
    return one.front();
}
