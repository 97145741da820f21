#include "sys/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "foundation/Exception.h"
#include "foundation/FilePath.h"
#include "foundation/Log.h"
#include "sys/ScratchFiles.h"

namespace {

std::atomic<Process::LogDirLookup> logDirLookup{nullptr};

bool lookUpLogDir(std::string& dir) {
    Process::LogDirLookup lookup = logDirLookup.load();
    return lookup != nullptr && lookup(dir);
}

}  // namespace

void Process::setLogDirLookup(LogDirLookup lookup) { logDirLookup.store(lookup); }

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

// --- helpers for the child between fork and exec: async-signal-safe only ---

void childWrite(int fd, const char* text) {
    if (fd < 0) return;
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

// Decimal text of a non-negative number into out (at least 12 bytes).
void childDecimal(long value, char* out) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 23);
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
}

// Moves a descriptor that sits on 0, 1 or 2 out of the way, so that the
// dup2 calls onto the standard descriptors cannot overwrite each other.
int childLift(int fd) {
    if (fd >= 0 && fd <= 2) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved >= 0) return moved;
    }
    return fd;
}

// Every descriptor above 2 is closed at exec, whatever its owner forgot.
void childCloseStrays(int keep, int maxFd) {
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < maxFd; ++fd) {
        if (fd != keep) close(fd);
    }
    if (keep >= 0) fcntl(keep, F_SETFD, FD_CLOEXEC);
}

void childResetSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sigaction(sig, &dfl, nullptr);  // fails harmlessly for reserved signals
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// --- parent side ---

// The tool started without a copy of the daemon's memory: posix_spawn runs
// the child in the caller's memory until it execs, while fork copies the
// page tables of a process with many threads and then pays for every page
// either side writes. The child is set up as below for fork: standard
// descriptors, nothing else open, the working directory, default signal
// handlers and an empty mask. -1 when that cannot be done; the caller
// then takes the fork path, which also reports a tool that cannot be run.
pid_t spawnTool(char** argv, char** envp, bool searchPath, const char* workingDir, int in, int out, int err) {
    // Descriptors on 0, 1 or 2 are moved out of the way first, so the dup2
    // actions cannot overwrite each other.
    int lifted[3] = {-1, -1, -1};
    int* fds[3] = {&in, &out, &err};
    for (int i = 0; i < 3; ++i) {
        int& fd = *fds[i];
        if (fd >= 0 && fd <= 2) {
            if (i == 2 && err == out) continue;
            lifted[i] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (lifted[i] < 0) return -1;
            if (i == 1 && err == fd) err = lifted[i];
            fd = lifted[i];
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    pid_t pid = -1;
    if (posix_spawn_file_actions_init(&actions) == 0) {
        if (posix_spawnattr_init(&attr) == 0) {
            sigset_t defaults, none;
            sigfillset(&defaults);
            sigdelset(&defaults, SIGKILL);
            sigdelset(&defaults, SIGSTOP);
            sigemptyset(&none);
            bool ok = (in < 0 || posix_spawn_file_actions_adddup2(&actions, in, 0) == 0) &&
                      posix_spawn_file_actions_adddup2(&actions, out, 1) == 0 &&
                      posix_spawn_file_actions_adddup2(&actions, err, 2) == 0 &&
                      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                      (workingDir == nullptr || posix_spawn_file_actions_addchdir_np(&actions, workingDir) == 0) &&
                      posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
                      posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
            char** env = envp != nullptr ? envp : environ;
            if (ok && (searchPath ? posix_spawnp(&pid, argv[0], &actions, &attr, argv, env)
                                  : posix_spawn(&pid, argv[0], &actions, &attr, argv, env)) != 0)
                pid = -1;
            posix_spawnattr_destroy(&attr);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    for (int fd : lifted)
        if (fd >= 0) close(fd);
    return pid;
}

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSTOPPED(status)) return 257;
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return 256;
}

}  // namespace

Process::Process(const char* path) {
    const char* text = path ? path : "";
    size_t n = strlen(text);
    argStore[0] = std::make_unique<char[]>(n + 1);
    memcpy(argStore[0].get(), text, n + 1);
    argv[0] = argStore[0].get();
    argv[1] = nullptr;
}

Process::~Process() {
    if (pid > 0 && result < 0) {
        // A tool running with other rights cannot be killed; ask it to end.
        if (kill(pid, SIGKILL) != 0 && errno == EPERM && createCancelMarker(pid)) cancelMarkerCreated = true;
        getResult();
    }
    processLog()->debug("Process", "~Process() %s %d result = %d", argv[0], int(pid), result);
    outputFile.reset();
    reader.reset();
    closeAllPipes();
}

void Process::appendArg(const char* text) {
    if (argCount >= MAX_ARGS) throw new Exception("Process::addArg: to many args");
    size_t n = strnlen(text, MAX_ARG_LENGTH);
    auto copy = std::make_unique<char[]>(n + 1);
    memcpy(copy.get(), text, n);
    copy[n] = '\0';
    argStore[argCount] = std::move(copy);
    argv[argCount] = argStore[argCount].get();
    ++argCount;
    argv[argCount] = nullptr;
}

void Process::addArg(const char* text) { appendArg(text ? text : "<null>"); }

void Process::addArgFormatted(const char* format, ...) {
    char buffer[MAX_ARG_LENGTH + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    appendArg(buffer);
}

void Process::addArg(String* s) {
    // Release the string even when the list is full.
    struct Release {
        String* s;
        ~Release() { String::free(s); }
    } release{s};
    appendArg(s ? s->c_str() : "<null>");
}

void Process::addArgs(const char* text) {
    if (text == nullptr) return;
    std::string piece;
    for (const char* p = text;; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\0') {
            if (!piece.empty()) appendArg(piece.c_str());
            piece.clear();
            if (*p == '\0') break;
        } else {
            piece.push_back(*p);
        }
    }
}

void Process::logArgs() {
    Log* log = processLog();
    log->log(4, String::tmp->append("Process: \"")->append(argv[0])->append('"'));
    for (int i = 1; i < argCount; ++i) {
        log->log(4, String::tmp->append(i < 10 ? "       " : "      ")
                        ->append(i)
                        ->append(": \"")
                        ->append(argv[i])
                        ->append('"'));
    }
}

void Process::setOutputLog(const char* fileName) {
    outputFile.reset();
    outputLog = OutputLog::MAIN_LOG;
    if (fileName == nullptr || processLog()->getLogLevel() <= 9) return;
    makeParentDirs(fileName);
    int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        return;
    }
    outputFile.reset(file);
    outputLog = OutputLog::FILE;
}

void Process::setStdinFd(int fd) {
    closeFd(stdinPipe[0]);
    closeFd(stdinPipe[1]);
    stdinPipe[0] = fd;
}

void Process::closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void Process::closeAllPipes() {
    closeFd(stdinPipe[0]);
    closeFd(stdinPipe[1]);
    closeFd(stdoutPipe[0]);
    closeFd(stdoutPipe[1]);
    closeFd(stderrPipe[0]);
    closeFd(stderrPipe[1]);
}

void Process::setEnv(const char* name, const char* value) {
    std::string n(name != nullptr ? name : "");
    if (n.empty() || n.find('=') != std::string::npos) throw new Exception("Process::setEnv: bad name");
    std::string entry = n + "=" + (value != nullptr ? value : "");
    for (std::string& x : envExtra)
        if (x.compare(0, n.size() + 1, entry, 0, n.size() + 1) == 0) {
            x = entry;
            return;
        }
    envExtra.push_back(entry);
}

void Process::start(const char* workingDir, bool separateStderr) {
    if (pid > 0) throw new Exception("Process::start: already started");

    rawReadReady = rawWriteReady = false;
    if (stdinPipe[0] == -1 && pipe2(stdinPipe, O_CLOEXEC) != 0) throw new Exception("outPipe failed");
    if (pipe2(stdoutPipe, O_CLOEXEC) != 0) throw new Exception("inPipe failed");
    if (separateStderr && pipe2(stderrPipe, O_CLOEXEC) != 0) throw new Exception("errPipe failed");

    Log* log = processLog();
    bool trace = log->getDebug().find("Process::start") != std::string::npos;

    std::string logDir;
    if (!lookUpLogDir(logDir)) throw new Exception("logDir does not exist");
    if (logDir.size() > 1023) logDir.resize(1023);

    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls (other threads may hold library locks).
    char tracePrefix[1100] = "";
    if (trace) {
        snprintf(tracePrefix, sizeof tracePrefix, "%s/childs/", logDir.c_str());
        makeParentDirs((std::string(tracePrefix) + "x").c_str());
    }
    argv[argCount] = nullptr;
    if (!envExtra.empty()) {
        envStore.clear();
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string entry(*e);
            bool replaced = false;
            for (const std::string& x : envExtra)
                if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
            if (!replaced) envStore.push_back(entry);
        }
        for (const std::string& x : envExtra) envStore.push_back(x);
        envp.clear();
        for (std::string& x : envStore) envp.push_back(x.data());
        envp.push_back(nullptr);
    }
    const bool searchPath = strchr(argv[0], '/') == nullptr;
    struct rlimit limit {};
    int maxFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536
                    ? int(limit.rlim_cur)
                    : 65536;

    // The child traced step by step (a debug setting) is forked; so is one
    // that posix_spawn could not start, which then fails as it always did.
    pid_t child = trace ? -1
                        : spawnTool(argv, envp.empty() ? nullptr : envp.data(), searchPath, workingDir, stdinPipe[0],
                                    stdoutPipe[1], separateStderr ? stderrPipe[1] : stdoutPipe[1]);
    // Block signals across fork so that no handler of the daemon runs in the
    // child before it has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    if (child < 0) child = fork();
    if (child < 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw new Exception("fork failed");
    }
    if (child == 0) {
        int traceFd = -1;
        if (trace) {
            char path[1200];
            size_t n = strlen(tracePrefix);
            memcpy(path, tracePrefix, n);
            childDecimal(long(getpid()), path + n);
            traceFd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            childWrite(traceFd, "1\n");
        }
        int in = childLift(stdinPipe[0]);
        int out = childLift(stdoutPipe[1]);
        int err = separateStderr ? childLift(stderrPipe[1]) : out;
        if (in >= 0) dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        childWrite(traceFd, "2\n");
        for (int* fd : {&stdinPipe[0], &stdinPipe[1], &stdoutPipe[0], &stdoutPipe[1], &stderrPipe[0], &stderrPipe[1]}) {
            if (*fd > 2) close(*fd);
        }
        childWrite(traceFd, "3\n");
        childCloseStrays(traceFd, maxFd);
        if (workingDir != nullptr && chdir(workingDir) != 0) _exit(129);
        childResetSignals();
        childWrite(traceFd, "4\n");
        if (!envp.empty()) {
            if (searchPath)
                execvpe(argv[0], argv, envp.data());
            else
                execve(argv[0], argv, envp.data());
        } else if (searchPath) {
            execvp(argv[0], argv);
        } else {
            execv(argv[0], argv);
        }
        childWrite(traceFd, "5\n");
        if (traceFd >= 0) close(traceFd);
        _exit(128);
    }

    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pid = child;
    log->debug("Process", "start() %s %d", argv[0], int(pid));
    closeFd(stdinPipe[0]);
    closeFd(stdoutPipe[1]);
    closeFd(stderrPipe[1]);
    int readEnd = separateStderr ? stderrPipe[0] : stdoutPipe[0];
    try {
        reader = std::make_unique<LineReader>(readEnd);
    } catch (const std::bad_alloc&) {
        throw new Exception("open inStream failed");
    }
}

char* Process::readLineWithin(int limitSeconds, const char* timeoutText) {
    try {
        return readLine(limitSeconds);
    } catch (Exception* raw) {
        if (!isTimeout(raw)) throw;
        ExceptionPtr e(raw);
        terminate();
        throw new TimeoutException(timeoutText);
    }
}

char* Process::readLine(int timeoutSeconds) {
    if (!reader) return nullptr;
    char* line = reader->readLine(timeoutSeconds);
    if (line == nullptr) return nullptr;
    if (outputLog == OutputLog::FILE && outputFile) {
        fputs(line, outputFile.get());
        fputc('\n', outputFile.get());
        fflush(outputFile.get());
    } else if (outputLog == OutputLog::MAIN_LOG) {
        char prefix[24];
        snprintf(prefix, sizeof prefix, "S%05d ", int(pid));
        processLog()->log(5, String::tmp->append(prefix)->append(line));
    }
    return line;
}

bool Process::hasBufferedLine() const { return reader && reader->hasLine(); }

int Process::getResult() {
    processLog()->debug("Process", "getResult() %d %d", int(pid), result);
    if (pid <= 0) return result;
    if (result >= 0) return result;
    reader.reset();
    if (!waitForExit(resultWaitSeconds)) {
        // Every wait on a tool has a limit: a child that stays after its
        // output ended is stopped rather than holding the job for ever.
        processLog()->log(
            1,
            String::tmp->append("Process::getResult(): tool ")->append(int(pid))->append(" did not end, terminated"));
        if (kill(pid, SIGTERM) != 0 && errno == EPERM && createCancelMarker(pid)) cancelMarkerCreated = true;
        if (!waitForExit(TERMINATE_GRACE_SECONDS)) kill(pid, SIGKILL);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    result = waited < 0 ? 256 : decodeStatus(status);
    if (cancelMarkerCreated) {
        // The tool has ended; a marker left behind would cancel a later
        // process that happens to get the same number.
        unlink(cancelMarkerPath(pid).c_str());
        cancelMarkerCreated = false;
    }
    return result;
}

bool Process::waitForExit(int seconds) {
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, seconds * 1000);
        } while (ready < 0 && errno == EINTR);
        close(pidfd);
        return ready > 0;
    }
    // No pidfd: look without reaping, in short steps.
    for (int step = 0; step < seconds * 50; ++step) {
        siginfo_t info{};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
        if (info.si_pid == pid) return true;
        usleep(20000);
    }
    return false;
}

void Process::terminate() {
    if (pid <= 0 || result >= 0) return;
    if (kill(pid, SIGTERM) != 0 && errno == EPERM && createCancelMarker(pid)) cancelMarkerCreated = true;
    // A tool that ignores SIGTERM must not hold its caller for ever.
    if (!waitForExit(TERMINATE_GRACE_SECONDS)) kill(pid, SIGKILL);
    getResult();
}

void Process::requestCancel() {
    if (pid <= 0 || result >= 0) return;
    Log* log = processLog();
    log->log(5, String::tmp->append("kill ")->append(int(pid)));
    int sent = kill(pid, SIGTERM);
    int err = errno;
    log->log(5, String::tmp->append("kill ")->append(int(pid))->append(" = ")->append(sent));
    if (sent == 0) return;
    log->log(5, String::tmp->append("kill ")->append(err)->append(' ')->append(strerror(err)));
    if (createCancelMarker(pid)) cancelMarkerCreated = true;
}

std::string Process::cancelMarkerPath(pid_t pid) {
    return ScratchFiles::runtimePath("Brncancel-" + std::to_string(int(pid)));
}

bool Process::createCancelMarker(pid_t pid) {
    std::string marker;
    try {
        marker = cancelMarkerPath(pid);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        processLog()->log(1, String::tmp->append("no cancel marker: ")->append(e->getMessage()));
        return false;
    }
    const char* path = marker.c_str();
    // Never follow a planted link, never truncate a file that is already
    // there (it asks for the cancel just as well).
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (errno != EEXIST) {
        int e = errno;
        processLog()->log(5, String::tmp->append("cannot create ")->append(path)->append(": ")->append(strerror(e)));
    }
    return false;
}

int Process::run() {
    start(nullptr, false);
    closeStdin();
    while (readLine(0) != nullptr) {
    }
    return getResult();
}

bool Process::waitIo(int timeoutSeconds) {
    pollfd fds[2];
    int count = 0;
    if (stdoutPipe[0] >= 0) fds[count++] = {stdoutPipe[0], POLLIN, 0};
    if (stdinPipe[1] >= 0) fds[count++] = {stdinPipe[1], POLLOUT, 0};
    if (count == 0) return false;
    int ready;
    do {
        ready = poll(fds, nfds_t(count), timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

int Process::readRaw(void* buffer, int length) {
    if (stdoutPipe[0] < 0) return 0;
    if (!rawReadReady) {
        setNonBlocking(stdoutPipe[0]);
        rawReadReady = true;
    }
    ssize_t n;
    do {
        n = read(stdoutPipe[0], buffer, size_t(length));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : int(n);
}

int Process::writeRaw(const void* buffer, int length) {
    if (stdinPipe[1] < 0) {
        errno = EBADF;
        return -1;
    }
    if (!rawWriteReady) {
        setNonBlocking(stdinPipe[1]);
        rawWriteReady = true;
    }
    // A tool that has ended must not kill the daemon with SIGPIPE: block it
    // for this thread and swallow the one our write raised.
    sigset_t pipeSet, previous, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = write(stdinPipe[1], buffer, size_t(length));
    } while (n < 0 && errno == EINTR);
    int err = errno;
    if (n < 0 && err == EPIPE && !wasPending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return n < 0 ? -1 : int(n);
}

void Process::closeStdin() { closeFd(stdinPipe[1]); }

void Process::closeStdout() { closeFd(stdoutPipe[0]); }

String Process::makeToolLogName(std::atomic<int>& counter, const char* user, time_t connectTime) {
    std::string logDir;
    if (!lookUpLogDir(logDir)) throw new Exception("logDir does not exist");
    String name(logDir.c_str());
    // The workers of one connection take numbers at once: each its own.
    int number = ++counter;
    // The user's name becomes a directory: keep it one plain component.
    std::string who(user ? user : "unknown");
    for (char& c : who) {
        if (c == '/') c = '_';
    }
    if (who.empty() || who == "." || who == "..") who = "_" + who;
    struct tm local {};
    localtime_r(&connectTime, &local);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, number);
    name.append('/')->append(who)->append('/')->append(stamp);
    return name;
}
