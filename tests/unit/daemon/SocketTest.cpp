// The listening socket and the connection socket with its gentle close.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/MarkableInputStream.h"
#include "sys/Socket.h"

namespace {

// The port in the zeroed address is 0, which makes the kernel pick an unused one; getsockname then
// tells which. The socket is closed before returning so that the server under test can bind the
// number itself.
int freePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr*)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// Returns a connected descriptor the caller must close, or -1. On loopback connect succeeds once
// the kernel has queued the connection, without waiting for accept, so one thread can play both
// client and server.
int connectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Blocks until the other side ends its sending direction; a read error ends the loop too.
std::string readToEnd(int fd) {
    std::string s;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    return s;
}

}  // namespace

TEST(ServerSocket, AcceptsWithCloseOnExecAndKnowsThePeer) {
    int port = freePort();
    ServerSocket server(port, 3);
    // Without this flag a program started by the daemon would inherit the socket and keep it open.
    EXPECT_NE(fcntl(server.getFd(), F_GETFD) & FD_CLOEXEC, 0);
    int client = connectTo(port);
    ASSERT_GE(client, 0);
    std::unique_ptr<Socket> s(server.accept());
    EXPECT_NE(fcntl(s->getFd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_STREQ(s->getPeerName()->c_str(), "127.0.0.1");
    ASSERT_NE(s->getInputStream(), nullptr);
    ASSERT_NE(s->getRawInputStream(), nullptr);

    const char request[] = "GET / HTTP/1.0\r\n";
    // The size less one leaves out the terminating zero of the literal.
    ASSERT_EQ(write(client, request, sizeof request - 1), (ssize_t)(sizeof request - 1));
    EXPECT_EQ(s->getInputStream()->read(), 'G');
    EXPECT_EQ(s->write("answer", 6), 6);

    // The close sends everything, then drains what the peer still sends
    // until it closes its side.
    std::thread peer([client] {
        // Closing a TCP socket while received bytes are still unread makes the kernel send a
        // reset, and that can cost the client an answer it has not read yet. These bytes create
        // that situation.
        const char more[] = "late bytes the daemon must read and drop";
        if (write(client, more, sizeof more) < 0) {
        }
        std::string got = readToEnd(client);
        EXPECT_EQ(got, "answer");
        close(client);
    });
    // The destructor waits for the peer to close, and the peer waits for the end of the answer
    // before it closes. In a single thread the two would wait for each other, hence the peer
    // thread.
    s.reset();
    peer.join();
}

TEST(ServerSocket, BusyPortFailsAfterTheLastAttempt) {
    int port = freePort();
    ServerSocket first(port, 1);
    // Stays empty if the constructor does not throw, and the comparison below then fails.
    std::string message;
    try {
        ServerSocket second(port, 2);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        message = e->getMessage();
    }
    EXPECT_EQ(message, "cannot bind socket to port " + std::to_string(port));
}

TEST(Socket, UnconnectedSocketHasNoReadersAndClosesQuietly) {
    auto s = std::make_unique<Socket>();
    EXPECT_EQ(s->getFd(), -1);
    EXPECT_EQ(s->getInputStream(), nullptr);
    EXPECT_EQ(s->getRawInputStream(), nullptr);
    s.reset();
}

TEST(Socket, PeerNameIsUnknownWithoutAnInternetPeer) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The Socket takes over sv[0] and closes it; sv[1] remains for the test to close. A local
    // socket pair has no IP address to name.
    auto s = std::make_unique<Socket>(sv[0]);
    EXPECT_STREQ(s->getPeerName()->c_str(), "unknown");
    close(sv[1]);  // end of stream: the close does not wait
    s.reset();
}

TEST(Socket, WriteToAVanishedPeerReturnsShortInsteadOfKillingTheProcess) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto s = std::make_unique<Socket>(sv[0]);
    close(sv[1]);
    // A write to a closed peer raises SIGPIPE, which by default ends the process. Reaching the
    // comparison at all is half of the test; both 0 and -1 count as short.
    EXPECT_LT(s->write("x", 1), 1);
    s.reset();
}

TEST(ServerSocket, ListensWithTheSystemBacklogAndTakesABurstInOneCall) {
    int port = freePort();
    ServerSocket server(port, 3);
    EXPECT_EQ(server.getBacklog(), ServerSocket::systemBacklog());
    EXPECT_GT(server.getBacklog(), 5);
    // More clients than the old queue of five held, all before any accept.
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) {
        int c = connectTo(port);
        ASSERT_GE(c, 0) << i;
        clients.push_back(c);
    }
    // The counter covers the whole process, so the test compares with its value at this point and
    // not with zero.
    int openBefore = Socket::openConnections();
    std::vector<Socket*> taken;
    // New sockets are appended to the vector, at most as many as the second argument. 64 is above
    // the 40 clients, so the size of the batch does not limit this part.
    server.acceptWaiting(taken, 64);
    // The handshakes may still be finishing: what is queued comes with the
    // next wake-ups, never one wake-up per client is needed by itself.
    while (taken.size() < clients.size()) server.acceptWaiting(taken, 64);
    EXPECT_EQ(taken.size(), clients.size());
    EXPECT_EQ(Socket::openConnections(), openBefore + 40);
    for (Socket* s : taken) {
        EXPECT_STREQ(s->getPeerName()->c_str(), "127.0.0.1");
        EXPECT_NE(fcntl(s->getFd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);  // the connections block
    }
    // The clients close first, so the draining in each Socket's destructor meets the end of the
    // stream and does not wait.
    for (int c : clients) close(c);
    for (Socket* s : taken) delete s;
    EXPECT_EQ(Socket::openConnections(), openBefore);
    // A batch stops at its size.
    for (int i = 0; i < 3; ++i) clients[i] = connectTo(port);
    taken.clear();
    while (taken.size() < 2) server.acceptWaiting(taken, 2 - (int)taken.size());
    EXPECT_EQ(taken.size(), 2u);
    std::unique_ptr<Socket> third(server.accept());
    EXPECT_NE(third, nullptr);
    for (int i = 0; i < 3; ++i) close(clients[i]);
    for (Socket* s : taken) delete s;
}
