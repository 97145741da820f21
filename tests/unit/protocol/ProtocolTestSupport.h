#pragma once
// Helpers of the command protocol tests: a scratch configuration directory
// with a loaded configuration, and a client end talking to a command session
// over a socket pair.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/Log.h"
#include "protocol/Accounts.h"
#include "protocol/Server.h"
#include "sys/Socket.h"

namespace prototest {

inline std::string scratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/burnerd-protocol-XXXXXX";
    char* dir = mkdtemp(pattern.data());
    return dir ? std::string(dir) : std::string();
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    chmod(path.c_str(), mode);
}

inline void removeTree(const std::string& dir) {
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

// A configuration loaded from a scratch directory; the log goes to a file
// there at level 9, so tests can look at what was logged.
class ScratchConfig {
public:
    explicit ScratchConfig(const std::map<std::string, std::string>& settings = {}) : dir(scratchDir()) {
        mkdir((dir + "/etc").c_str(), 0700);
        mkdir((dir + "/log").c_str(), 0700);
        setenv("CONFIGDIR", (dir + "/etc").c_str(), 1);
        setenv("LOGDIR", (dir + "/log").c_str(), 1);
        unsetenv("BurnerdConfig");
        std::string text = "# test configuration\n";
        for (const auto& [name, value] : settings) text += name + "=" + value + "\n";
        writeFile(dir + "/etc/config", text);
        writeFile(dir + "/etc/greeting", "Hello from the test.\nSecond line\n");
        Config* old = theConfig;
        theConfig = new Config();
        String none("");
        theConfig->load(&none);
        delete old;
        Accounts::renew();
        Log* log = processLog();
        log->close();
        log->setLogDir((dir + "/log").c_str());
        log->setLogLevel(9);
        log->open(false);
    }
    ~ScratchConfig() {
        Accounts::clear();
        processLog()->close();
        removeTree(dir);
    }
    std::string etc() const { return dir + "/etc"; }
    std::string logText() const { return readFile(dir + "/log/log"); }

    std::string dir;
};

// The test's end of a socket pair: lines out, lines in (each read with a
// limit, so a silent peer cannot hang a test).
class ClientEnd {
public:
    void send(const std::string& text) { sendRaw(text + "\n"); }
    void sendRaw(const std::string& bytes) {
        ssize_t n = ::write(clientFd, bytes.data(), bytes.size());
        (void)n;
    }

    // The next line (without its line feed); eof is set at the end of the
    // stream or when nothing arrives within the limit.
    std::string readLine(bool* eof = nullptr, int timeoutMs = 20000) {
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (eof) *eof = false;
                return l;
            }
            struct pollfd p = {clientFd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) break;
            char buf[4096];
            ssize_t n = ::read(clientFd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
        }
        if (eof) *eof = true;
        return std::string();
    }

    // Lines up to and including the first for which last is true (or up to
    // the end of the stream).
    std::vector<std::string> readLinesUntil(const std::function<bool(const std::string&)>& last) {
        std::vector<std::string> lines;
        for (;;) {
            bool eof = false;
            std::string l = readLine(&eof);
            if (eof) break;
            lines.push_back(l);
            if (last(l)) break;
        }
        return lines;
    }

    void closeClient() {
        if (clientFd >= 0) ::close(clientFd);
        clientFd = -1;
    }

protected:
    // Makes the socket pair: this end is the test's, the returned one the
    // session's.
    int openPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        clientFd = fds[0];
        return fds[1];
    }

    int clientFd = -1;

private:
    std::string pending;
};

// The client end of a command session that runs in its own thread.
class ClientLink : public ClientEnd {
public:
    using Factory = std::function<Server*(Socket*)>;

    explicit ClientLink(Factory make) {
        socket = std::make_unique<Socket>(openPair());
        // The session is made in the thread that runs it, as the connection
        // thread does: that thread is its command thread.
        std::promise<void> made;
        std::future<void> ready = made.get_future();
        thread = std::thread([this, make, &made] {
            server.reset(make(socket.get()));
            made.set_value();
            server->run();
        });
        ready.wait();
    }
    ~ClientLink() {
        closeClient();
        finish();
        server.reset();
        socket.reset();
    }

    // Lines up to and including the next OK or ERR reply.
    std::vector<std::string> readReply() {
        return readLinesUntil([](const std::string& l) { return l.rfind("OK ", 0) == 0 || l.rfind("ERR ", 0) == 0; });
    }
    std::string reply() {
        auto lines = readReply();
        return lines.empty() ? std::string("<nothing>") : lines.back();
    }
    // Sends one command and returns its reply line.
    std::string command(const std::string& text) {
        send(text);
        return reply();
    }
    std::vector<std::string> greeting() { return readReply(); }

    // True when the session ended: its run returned and the connection shows
    // its end (the socket's close begins with shutting down the sending side).
    bool atEnd() {
        finish();
        ::shutdown(socket->getFd(), SHUT_WR);
        bool eof = false;
        readLine(&eof, 20000);
        return eof;
    }
    // Waits for the session's run to return (the client must have quit or closed).
    void finish() {
        if (thread.joinable()) thread.join();
    }

    std::unique_ptr<Socket> socket;
    std::unique_ptr<Server> server;

private:
    std::thread thread;
};

}  // namespace prototest
