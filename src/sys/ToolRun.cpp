/*
 * Starts a child process on two pipes, feeds its input and splits its output into lines in one
 * poll loop, then collects its exit status. Serving both pipes in the same loop keeps the two
 * processes from blocking on each other when both pipes are full. Fd closes the pipe ends on every
 * return path, and SigPipeGuard covers the writes. The time limit is one of silence: progress in
 * either direction starts it anew.
 */
#include "sys/ToolRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Owns one descriptor; -1 means none, which makes a second reset harmless. A copy would close the
// same number twice, so keep it as a local that is not copied.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A write to a pipe whose reader has gone must give EPIPE, not end the
// process: SIGPIPE is blocked for this thread while the child runs, and one
// raised by our writes is taken off again before the mask is restored.
class SigPipeGuard {
public:
    SigPipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~SigPipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        struct timespec zero = {0, 0};
        // A SIGPIPE still pending when the old mask returns would be delivered then. The zero
        // timeout makes this a check without waiting, and the loop ends when none is left.
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

private:
    sigset_t old;
};

// The monotonic clock keeps the limits right when the system time is set.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the child with a limit; kills it when the limit passes.
int reap(pid_t pid, int timeoutSeconds) {
    long long end = nowMs() + timeoutSeconds * 1000LL;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (nowMs() >= end) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait has no limit of its own; it collects the
            // child so that no zombie stays behind.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        usleep(20000);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace

ToolRun::ToolRun(std::vector<std::string> a) : args(std::move(a)) {}

int ToolRun::run(const std::string& input, const std::function<void(const char*)>& onLine, int timeoutSeconds) {
    if (args.empty() || args[0].empty()) return -1;
    std::vector<char*> argv;
    // The pointers lead into args, which must stay unchanged until exec. The array is built before
    // fork because the child must not allocate memory.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Fd inRead, inWrite, outRead, outWrite;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    inRead.fd = p[0];
    inWrite.fd = p[1];
    // If this fails, the first pipe is closed by its Fd objects.
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    outRead.fd = p[0];
    outWrite.fd = p[1];

    SigPipeGuard sigPipe;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only async-signal-safe calls from here on. dup2 clears close-on-exec
        // on the copies; the originals close at exec.
        sigset_t none;
        // The signal mask survives exec, so without this the program would start with SIGPIPE
        // blocked by the guard above.
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        if (dup2(inRead.fd, 0) < 0 || dup2(outWrite.fd, 1) < 0 || dup2(outWrite.fd, 2) < 0) _exit(127);
        if (std::strchr(argv[0], '/'))
            execv(argv[0], argv.data());
        else
            execvp(argv[0], argv.data());
        // Reached only when exec failed. _exit leaves the exit handlers and stdio buffers copied
        // from the parent alone.
        _exit(128);
    }
    // While the parent held outWrite open, reading would not come to an end after the child exits.
    inRead.reset();
    outWrite.reset();
    // Without O_NONBLOCK a large input could block in write while the child waits for its output
    // to be read.
    fcntl(inWrite.fd, F_SETFL, fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);

    size_t written = 0;
    // Closing at once gives the child end of file on its standard input.
    if (input.empty()) inWrite.reset();
    std::string pending;
    bool timedOut = false;
    long long deadline = nowMs() + timeoutSeconds * 1000LL;
    while (outRead.fd >= 0) {
        struct pollfd fds[2];
        int n = 0;
        fds[n++] = {outRead.fd, POLLIN, 0};
        if (inWrite.fd >= 0) fds[n++] = {inWrite.fd, POLLOUT, 0};
        long long left = deadline - nowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        int r = poll(fds, n, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) {
            timedOut = true;
            break;
        }
        // fds[1] is filled in only when n is 2. An error or hangup also leads to write, whose
        // EPIPE then closes the pipe; the output is still read to its end.
        if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(inWrite.fd, input.data() + written, input.size() - written);
            if (w > 0) {
                written += static_cast<size_t>(w);
                deadline = nowMs() + timeoutSeconds * 1000LL;
            }
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inWrite.reset();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t got = ::read(outRead.fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                outRead.reset();
                break;
            }
            deadline = nowMs() + timeoutSeconds * 1000LL;
            pending.append(buf, static_cast<size_t>(got));
            size_t nl;
            // For "ab\ncd", "ab" is handed on and "cd" waits in pending for the next read.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (onLine) onLine(line.c_str());
            }
            // Output without line ends is handed on in pieces, never piled up.
            if (pending.size() >= 65536) {
                if (onLine) onLine(pending.c_str());
                pending.clear();
            }
        }
    }
    // The last line may lack its line end; after a timeout, too, the partial line is handed on.
    if (!pending.empty() && onLine) onLine(pending.c_str());
    // Closed before the wait, so that a child still reading sees the end and one still writing
    // gets an error instead of blocking.
    inWrite.reset();
    outRead.reset();
    if (timedOut) {
        kill(pid, SIGKILL);
        reap(pid, 5);
        return -1;
    }
    // The exit gets a full time limit of its own.
    return reap(pid, timeoutSeconds);
}
