#include "protocol/InternalSession.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "protocol/ServerPro.h"
#include "sys/Socket.h"

struct InternalSession::State {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::string jobId;
};

namespace {

// The keeper's wait for one line of a session whose job runs: the job's own
// limits (the reservation's, the tools') end the session, and with it this
// wait; the round only lets the keeper look again.
constexpr int kKeeperRoundMs = 1000;
constexpr int kPairBuffer = 4 << 20;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until fd is ready for events, at most until deadline; false when
// the time ran out or the descriptor failed.
bool waitFor(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - nowMs();
        if (left < 0) left = 0;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// The command session on its own thread, on its end of the pair.
class SessionThread : public Thread {
public:
    SessionThread(std::shared_ptr<InternalSession::State> s, int descriptor, std::string peerAddress,
                  std::string accountName, bool keepNamed)
        : state(std::move(s)),
          fd(descriptor),
          peer(std::move(peerAddress)),
          account(std::move(accountName)),
          keepsNamed(keepNamed) {}

    void run() override {
        try {
            // The Socket owns the descriptor and closes it gently at the end.
            Socket socket(fd);
            fd = -1;
            ServerPro server(&socket);
            std::weak_ptr<InternalSession::State> weak = state;
            server.onJobRegistered = [weak](const std::string& id) {
                if (auto s = weak.lock()) {
                    std::lock_guard<std::mutex> guard(s->lock);
                    s->jobId = id;
                    s->changed.notify_all();
                }
            };
            server.startAs(peer, account);
            server.keepsNamedAnonymousSessions = keepsNamed && account.empty();
            server.run();
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            processLog()->log(1, String::tmp->append("internal session: ")->append(e->getMessage()));
        } catch (const std::exception& e) {
            processLog()->log(1, String::tmp->append("internal session: ")->append(e.what()));
        }
        if (fd >= 0) ::close(fd);
        std::lock_guard<std::mutex> guard(state->lock);
        state->done = true;
        state->changed.notify_all();
    }

private:
    std::shared_ptr<InternalSession::State> state;
    int fd;
    std::string peer, account;
    bool keepsNamed;
};

// Reads and drops a session's lines until the reply of its running command,
// then quits it and reads on until it has closed.
class KeeperThread : public Thread {
public:
    KeeperThread(std::shared_ptr<InternalSession::State> s, int descriptor, std::string pending)
        : state(std::move(s)), fd(descriptor), buffer(std::move(pending)) {}

    void run() override {
        bool replied = false, quitSent = false;
        for (;;) {
            size_t nl;
            while (!replied && (nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                // A writer's own lines carry "W2 " in front; the command's
                // reply does not.
                replied = line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
            }
            if (replied && !quitSent) {
                const char quit[] = "quit\n";
                ssize_t n = ::send(fd, quit, sizeof quit - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)n;
                quitSent = true;
                buffer.clear();
            }
            {
                std::lock_guard<std::mutex> guard(state->lock);
                if (state->done) break;
            }
            struct pollfd p = {fd, POLLIN, 0};
            int r = poll(&p, 1, kKeeperRoundMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            char piece[4096];
            ssize_t n = ::read(fd, piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!replied) buffer.append(piece, static_cast<size_t>(n));
        }
        ::close(fd);
    }

private:
    std::shared_ptr<InternalSession::State> state;
    int fd;
    std::string buffer;
};

}  // namespace

InternalSession::InternalSession(const std::string& p, const std::string& a)
    : state(std::make_shared<State>()), peer(p), account(a) {}

InternalSession::~InternalSession() { close(); }

bool InternalSession::start(Reply& greeting, int seconds) {
    greeting = Reply{};
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        greeting.ended = true;
        greeting.text = std::string("cannot make a session: ") + strerror(errno);
        return false;
    }
    fd = pair[0];
    // Uploads pass through the pair: a large buffer (as far as the system
    // allows) lets the session take them in large runs, as from a network
    // connection, instead of a wake-up per few hundred KiB.
    int room = kPairBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    auto* thread = new SessionThread(state, pair[1], peer, account, keepsNamed);
    if (!thread->start()) {
        // start() deleted the thread; the descriptor it was to own is still open.
        ::close(pair[1]);
        ::close(fd);
        fd = -1;
        greeting.ended = true;
        greeting.text = "cannot start a session";
        std::lock_guard<std::mutex> guard(state->lock);
        state->done = true;
        return false;
    }
    greeting = readReply(seconds);
    return greeting.ok;
}

bool InternalSession::readLine(std::string& line, long long deadline) {
    for (;;) {
        size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        if (fd < 0 || !waitFor(fd, POLLIN, deadline)) return false;
        char piece[16384];
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(piece, static_cast<size_t>(n));
    }
}

InternalSession::Reply InternalSession::readReply(int seconds) {
    Reply reply;
    long long deadline = nowMs() + seconds * 1000LL;
    std::string line;
    while (readLine(line, deadline)) {
        if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
            reply.ok = line[0] == 'O';
            reply.text = line.substr(reply.ok ? 3 : 4);
            return reply;
        }
        reply.lines.push_back(line);
    }
    reply.ended = true;
    return reply;
}

bool InternalSession::sendBytes(const char* data, size_t length, int seconds) {
    if (fd < 0) return false;
    long long deadline = nowMs() + seconds * 1000LL;
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline)) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool InternalSession::sendLine(const std::string& line, int seconds) {
    std::string text = line + "\n";
    return sendBytes(text.data(), text.size(), seconds);
}

InternalSession::Reply InternalSession::command(const std::string& line, int seconds) {
    if (!sendLine(line, seconds)) {
        Reply gone;
        gone.ended = true;
        return gone;
    }
    return readReply(seconds);
}

std::string InternalSession::waitForJob(int seconds, Reply& refusal) {
    refusal = Reply{};
    long long deadline = nowMs() + seconds * 1000LL;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (!state->jobId.empty()) return state->jobId;
        }
        // A reply that comes before the job is known is the command's refusal.
        if (buffer.find("\nOK ") != std::string::npos || buffer.find("\nERR ") != std::string::npos ||
            buffer.rfind("OK ", 0) == 0 || buffer.rfind("ERR ", 0) == 0) {
            refusal = readReply(1);
            std::lock_guard<std::mutex> guard(state->lock);
            return state->jobId;
        }
        long long left = deadline - nowMs();
        if (left <= 0 || fd < 0) return "";
        // The session's lines are read as they come, so that it never waits
        // for room to write them; the job's id comes from its thread.
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
            char piece[4096];
            ssize_t n = ::read(fd, piece, sizeof piece);
            if (n == 0) {
                refusal.ended = true;
                std::lock_guard<std::mutex> guard(state->lock);
                return state->jobId;
            }
            if (n > 0) buffer.append(piece, static_cast<size_t>(n));
        }
    }
}

void InternalSession::close(int seconds) {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    std::unique_lock<std::mutex> guard(state->lock);
    if (!state->changed.wait_for(guard, std::chrono::seconds(seconds), [this] { return state->done; }))
        processLog()->log(2, "internal session: still ending after its driver left");
}

void InternalSession::keepUntilReply() {
    if (fd < 0) return;
    auto* keeper = new KeeperThread(state, fd, buffer);
    int given = fd;
    fd = -1;
    buffer.clear();
    // Without a keeper the session is left as by a client that went away.
    if (!keeper->start()) ::close(given);
}

bool InternalSession::ended() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->done;
}
