/*
 * Runs small shell scripts as CGI programs through HTTPServer's connection handler and compares
 * the raw bytes a client gets back. A test writes its program with script and then calls exchange,
 * which plays the client on one end of a socket pair while a thread runs the handler on the other.
 * The directories and time limits are static members shared by the whole process, so SetUp saves
 * them and TearDown writes them back.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "sys/Socket.h"
#include "web/HTTPServer.h"

namespace {

namespace fs = std::filesystem;

// A configuration in a scratch directory and a scratch CGI directory; each
// exchange runs the connection handler on one end of a socket pair.
class CgiRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/burnerd-cgi-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir + "/etc");
        fs::create_directories(dir + "/log");
        fs::create_directories(dir + "/cgi/cgi-bin");
        setenv("CONFIGDIR", (dir + "/etc").c_str(), 1);
        setenv("LOGDIR", (dir + "/log").c_str(), 1);
        setenv("HTTPDIR", (dir + "/http").c_str(), 1);
        unsetenv("BurnerdConfig");
        previous = theConfig;
        config = std::make_unique<Config>();
        String none("");
        ::testing::internal::CaptureStdout();
        config->load(&none);
        ::testing::internal::GetCapturedStdout();
        theConfig = config.get();
        savedDir = HTTPServer::cgiDir;
        savedSilence = HTTPServer::cgiSilenceSeconds;
        savedDrain = Socket::drainSeconds;
        // Scripts lie one level deeper, in cgi-bin, so that the request path /cgi-bin/echo names
        // the file below this directory.
        HTTPServer::cgiDir = dir + "/cgi";
        Socket::drainSeconds = 2;
    }

    void TearDown() override {
        theConfig = previous;
        config.reset();
        HTTPServer::cgiDir = savedDir;
        HTTPServer::cgiSilenceSeconds = savedSilence;
        Socket::drainSeconds = savedDrain;
        for (const char* v : {"CONFIGDIR", "LOGDIR", "HTTPDIR"}) unsetenv(v);
        fs::remove_all(dir);
    }

    void script(const std::string& name, const std::string& text) {
        std::string path = dir + "/cgi/cgi-bin/" + name;
        FILE* f = fopen(path.c_str(), "we");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        // Without the execute bits the script could not be started as a program.
        chmod(path.c_str(), 0755);
    }

    // Sends the request and returns all the handler wrote before it closed.
    std::string exchange(const std::string& request) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The server thread owns the socket and deletes it after the handler has returned or
        // thrown; this function closes only fds[1].
        Socket* socket = new Socket(fds[0]);
        std::string error;
        std::thread server([socket, &error] {
            try {
                HTTPServer(socket).run();
            } catch (Exception* raw) {
                ExceptionPtr e(raw);
                error = e->getMessage();
            }
            delete socket;
        });
        // Writing needs its own thread. A program that echoes a large body fills the buffers of
        // both directions, and a client that wrote everything before reading would block together
        // with the handler.
        std::thread writer([&] {
            size_t done = 0;
            while (done < request.size()) {
                ssize_t n = ::write(fds[1], request.data() + done, request.size() - done);
                if (n <= 0) break;
                done += (size_t)n;
            }
        });
        std::string answer;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[1], buf, sizeof buf)) > 0) answer.append(buf, (size_t)n);
        // The writer still uses fds[1], so it is joined before the close.
        writer.join();
        ::close(fds[1]);
        // The server thread fills error, so it may be read only after this join.
        server.join();
        EXPECT_EQ(error, "");
        return answer;
    }

    std::string dir, savedDir;
    // gtest calls TearDown even when an ASSERT has ended SetUp early; these are the values it
    // would then write back.
    int savedSilence = 60, savedDrain = 10;
    Config* previous = nullptr;
    std::unique_ptr<Config> config;
};

}  // namespace

TEST_F(CgiRun, BodyReachesTheProgramWholeAndInOrder) {
    script("echo", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nexec cat\n");
    std::string body;
    // Consecutive numbers make a lost, doubled or swapped piece visible, which a repeated letter
    // would hide. The size is well above one read of 65536 bytes.
    for (int i = 0; body.size() < 300000; i++) body += std::to_string(i) + ",";
    std::string answer =
        exchange("POST /cgi-bin/echo HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // The size is asserted first, so a short answer stops here and does not print two huge
    // strings. The handler ends its status line with a bare line feed; the "\r\n" pairs come from
    // the script.
    ASSERT_EQ(answer.size(), strlen("HTTP/1.0 200 OK\nContent-Type: text/plain\r\n\r\n") + body.size());
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/plain\r\n\r\n" + body);
}

TEST_F(CgiRun, ProgramWithoutBody) {
    script("hello", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello'\n");
    EXPECT_EQ(exchange("POST /cgi-bin/hello HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\nContent-Type: text/plain\r\n\r\nhello");
}

// The status line is sent before the program has said anything, so a program cut off for silence
// still leaves a 200 and nothing after it. The limit of one second keeps the test from waiting for
// the sleep.
TEST_F(CgiRun, SilentProgramEndsTheExchange) {
    HTTPServer::cgiSilenceSeconds = 1;
    script("silent", "#!/bin/sh\nexec sleep 600\n");
    EXPECT_EQ(exchange("POST /cgi-bin/silent HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde"), "HTTP/1.0 200 OK\n");
}

TEST_F(CgiRun, MissingProgramIsNotImplemented) {
    std::string answer = exchange("POST /cgi-bin/none HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    // Only the start is compared, which leaves the wording of the error page free to change.
    EXPECT_EQ(answer.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u);
}
