/*
 * Runs an SSLSocket as the server in one thread against an OpenSSL client in the test's thread,
 * joined by a socket pair. It covers a full exchange, a peer that does not speak TLS, and a peer
 * that vanishes. The server threads hand their results back through promises, so the assertions on
 * them wait until the value is there. All tests share one certificate file, made once for the
 * suite.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include "ProtocolTestSupport.h"
#include "foundation/Exception.h"
#include "protocol/SSLSocket.h"

namespace {

// One credential pair for the whole program: the SSL context is made once
// per process, by the first SSL session.
class SSLSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // As in the daemon, a write to a peer that has gone must not end the
        // process (the library writes to the socket with plain write calls).
        signal(SIGPIPE, SIG_IGN);
        dir = new std::string(prototest::scratchDir());
        certFile = new std::string(*dir + "/ssl.pem");
        std::string cmd =
            std::string(BURNERD_SOURCE_DIR) + "/scripts/make-ssl-credentials.sh '" + *certFile + "' > /dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() {
        prototest::removeTree(*dir);
        delete dir;
        delete certFile;
    }
    static std::string* dir;
    static std::string* certFile;
};
std::string* SSLSocketTest::dir = nullptr;
std::string* SSLSocketTest::certFile = nullptr;

// The client side: a TLS client that checks the server's certificate
// against the credentials file.
class TlsClient {
public:
    // The server's own credentials file serves as the trust store, so the handshake succeeds only
    // if the server presents a certificate that this file vouches for.
    TlsClient(int fd, const std::string& trust) : fd(fd) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx, trust.c_str(), nullptr);
        // Without this, a client would complete the handshake with a certificate it could not
        // verify.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
    }
    // Does not close fd: SSL_set_fd leaves the descriptor with the caller, so the tests close it
    // themselves.
    ~TlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    bool connect() { return SSL_connect(ssl) == 1; }
    void send(const std::string& text) { SSL_write(ssl, text.data(), static_cast<int>(text.size())); }
    // Reads byte by byte up to the line feed. If the stream ends or fails first, "<end>" is
    // appended, so a cut line cannot pass for a whole one.
    std::string readLine() {
        std::string out;
        char c;
        while (SSL_read(ssl, &c, 1) == 1) {
            if (c == '\n') return out;
            out += c;
        }
        return out + "<end>";
    }
    void shutdownAndClose() {
        // Tells the server that the stream ends here, before the descriptor is closed; the last
        // test leaves this step out.
        SSL_shutdown(ssl);
        ::close(fd);
    }

    int fd;
    SSL_CTX* ctx;
    SSL* ssl;
};

// Only holds the two descriptors and has no destructor: the server end passes to a Socket, the
// client end is closed by the test.
struct Pair {
    Pair() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        client = fds[0];
        server = fds[1];
    }
    int client, server;
};

TEST_F(SSLSocketTest, HandshakeThenLinesBothWaysWhileTheReaderWaits) {
    prototest::ScratchConfig config;
    Pair p;
    std::promise<std::string> firstLine;
    std::promise<int> plainFd;
    std::thread server([&] {
        Socket plain(p.server);
        try {
            SSLSocket s(&plain, certFile->c_str());
            plainFd.set_value(plain.getFd());
            // A writer sends while the reader is waiting for the client.
            std::thread writer([&] {
                // Gives the reader 100 ms to block in readLine, so that the write happens while a
                // read is in progress on the same connection.
                usleep(100000);
                s.write("HINT from a writer\n", 19);
            });
            char line[1024];
            char* got = s.getRawInputStream()->readLine(line, sizeof line);
            writer.join();
            firstLine.set_value(got ? got : "<null>");
            s.write("OK bye\n", 7);
            // Blocks until the client closes; the null result is how the stream reports its end.
            got = s.getRawInputStream()->readLine(line, sizeof line);
            EXPECT_EQ(got, nullptr) << "the client's close ends the stream";
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            plainFd.set_value(-2);
            firstLine.set_value(std::string("exception: ") + e->getMessage());
        }
    });
    TlsClient client(p.client, *certFile);
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(plainFd.get_future().get(), -1) << "the plain socket no longer owns the descriptor";
    // The client sends nothing until it has this line, so the writer must get through while the
    // reader still waits. If reading blocked writing, both sides would stand still here.
    EXPECT_EQ(client.readLine(), "HINT from a writer");
    client.send("noop\n");
    EXPECT_EQ(firstLine.get_future().get(), "noop");
    EXPECT_EQ(client.readLine(), "OK bye");
    client.shutdownAndClose();
    server.join();
}

TEST_F(SSLSocketTest, PlainTextInsteadOfAHandshakeFails) {
    prototest::ScratchConfig config;
    Pair p;
    std::promise<std::string> result;
    std::thread server([&] {
        Socket plain(p.server);
        try {
            SSLSocket s(&plain, certFile->c_str());
            result.set_value("handshake succeeded");
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            // The socket is asked for its descriptor after the constructor has thrown, to show
            // that it was given up on the failing path too.
            result.set_value(std::string(e->getMessage()) + " fd=" + std::to_string(plain.getFd()));
        }
    });
    std::string junk = "noop\r\nquit\r\n";
    ASSERT_EQ(::write(p.client, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    // The failed session closes the connection: the client sees its end.
    char buf[64];
    struct pollfd pfd = {p.client, POLLIN, 0};
    // The limit of 20 seconds makes the test fail instead of hanging if the server never reacts.
    ASSERT_GT(poll(&pfd, 1, 20000), 0);
    // Skips whatever the server sent before closing, such as a TLS alert, until the read reports
    // the end or an error.
    while (::read(p.client, buf, sizeof buf) > 0) {
    }
    ::close(p.client);
    std::string r = result.get_future().get();
    // Checks only the beginning, because the text in the brackets depends on the library.
    EXPECT_EQ(r.rfind("SSL_accept failed (", 0), 0u) << r;
    EXPECT_NE(r.find(" fd=-1"), std::string::npos) << r;
    server.join();
}

TEST_F(SSLSocketTest, ClientThatDropsTheConnectionEndsTheStream) {
    prototest::ScratchConfig config;
    Pair p;
    std::promise<std::string> result;
    std::thread server([&] {
        Socket plain(p.server);
        try {
            SSLSocket s(&plain, certFile->c_str());
            char line[1024];
            std::string seen;
            while (char* got = s.getRawInputStream()->readLine(line, sizeof line)) seen += std::string(got) + "|";
            // Reached only when readLine returns null; an exception would give a different text,
            // so the result tells the two endings apart.
            result.set_value(seen + "end");
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            result.set_value(std::string("exception: ") + e->getMessage());
        }
    });
    TlsClient client(p.client, *certFile);
    ASSERT_TRUE(client.connect());
    // Both lines go out in one write, so the second must still be delivered after the first was
    // read, although the connection is already closed: "one|", "two|", then "end".
    client.send("one\ntwo\n");
    ::close(p.client);  // no close notification
    EXPECT_EQ(result.get_future().get(), "one|two|end");
    server.join();
}

}  // namespace
