// The daemon's start-up and its accept loop.
#include "daemon/Daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <memory>
#include <string>
#include <vector>

#include "burn/WriterQueues.h"
#include "config/Config.h"
#include "daemon/Burnerd.h"
#include "daemon/Reload.h"
#include "daemon/Signals.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/StringBuffer.h"
#include "foundation/Thread.h"
#include "protocol/Accounts.h"
#include "status/Status.h"
#include "sys/Socket.h"
#include "web/Webhooks.h"

namespace {

constexpr const char* NAME = "Burnerd";
constexpr const char* EDITION = " Pro";
constexpr const char* VERSION = "2.7.3";

bool endsWith(const char* text, const char* suffix) {
    size_t lt = strlen(text), ls = strlen(suffix);
    return lt >= ls && strcmp(text + lt - ls, suffix) == 0;
}

void writePidFile() {
    const char* path = getenv("pidFile");
    if (!path) path = "/var/run/Burnerd.pid";
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = std::to_string((long)getpid()) + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // An unwritable pid file does not stop the start-up.
    }
    ::close(fd);
}

void giveLogFilesToServiceUser(Config* c) {
    const char* logDir = c->getActiveValue("logDir")->c_str();
    for (const char* name : {"connects", "log"}) {
        std::unique_ptr<String> p(joinPath(logDir, name));
        if (chown(p->c_str(), (uid_t)c->uid, (gid_t)c->gid) != 0) {
            // Missing files or no right to change them: nothing to hand over.
        }
    }
}

// Gives up root for the configured group and user. Returns an error text, or
// empty when the daemon runs as configured or cannot change identity at all.
std::string dropPrivileges(Config* c) {
    bool wasRoot = geteuid() == 0;
    std::string problem;
    if (wasRoot) {
        // Root's supplementary groups must not stay with the service user;
        // it gets its own (for example "cdrom" for the writers' devices).
        gid_t g = (gid_t)c->gid;
        if (initgroups(c->user, g) != 0 && setgroups(1, &g) != 0)
            problem = std::string("setgroups: ") + strerror(errno);
    }
    if (setgid((gid_t)c->gid) != 0 && problem.empty())
        problem = "setgid(" + std::to_string(c->gid) + "): " + strerror(errno);
    if (setuid((uid_t)c->uid) != 0 && problem.empty())
        problem = "setuid(" + std::to_string(c->uid) + "): " + strerror(errno);
    // Staying root after a failed drop would be worse than not starting.
    if (wasRoot && c->uid != 0 && (geteuid() == 0 || getuid() == 0))
        return problem.empty() ? std::string("could not give up root rights") : problem;
    if (!problem.empty())
        processLog()->log(1, String::tmp->append("cannot change identity: ")->append(problem.c_str()));
    return std::string();
}

int startupFailure(const char* message) {
    processLog()->log(1, String::tmp->append("start-up failed: ")->append(message));
    fprintf(stderr, "%s: %s\n", NAME, message);
    fflush(stderr);
    return 1;
}

}  // namespace

Daemon::Role Daemon::roleOf(const char* argv0) {
    if (!argv0) return SERVER;
    if (endsWith(argv0, "Brnpasswd")) return PASSWD_TOOL;
    if (endsWith(argv0, "Brnuseradd")) return USERADD_TOOL;
    return SERVER;
}

void Daemon::printUsage(FILE* out, const char* argv0) {
    fprintf(out, "%s%s %s\n", NAME, EDITION, VERSION);
    fprintf(out, "\n");
    fprintf(out, "Usage: %s [options]\n", argv0);
    fprintf(out, "\t--config=FILE\tthe configuration file to use\n");
    fprintf(out, "\t--fg\t\tdo not go to the background\n");
    fprintf(out, "\t--stdout\twrite the log to stdout\n");
    fprintf(out, "\n");
}

String* Daemon::dateTimeText() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
    return new String(buf);
}

long Daemon::raiseDescriptorLimit() {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
    rlim_t wanted = r.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // "Unlimited" is not accepted for descriptors: the kernel's own
        // ceiling is the most there is.
        wanted = 1048576;
        if (FILE* f = fopen("/proc/sys/fs/nr_open", "re")) {
            unsigned long v = 0;
            if (fscanf(f, "%lu", &v) == 1 && v > 0) wanted = (rlim_t)v;
            fclose(f);
        }
    }
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < wanted) {
        struct rlimit raised = r;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r.rlim_cur = wanted;
    }
    if (r.rlim_cur == RLIM_INFINITY) return 1L << 30;
    return (long)r.rlim_cur;
}

int Daemon::connectionCap(int configured, long descriptorLimit) {
    long cap = configured;
    if (descriptorLimit >= 0) {
        long room = descriptorLimit - kJobDescriptors - kRefusalRoom;
        if (cap > room) cap = room;
    }
    return cap < 1 ? 1 : (int)cap;
}

int Daemon::runDaemon(int argc, char** argv) {
    const char* self = argc > 0 ? argv[0] : NAME;
    String configPath("");
    bool foreground = false;
    bool toStdout = false;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--config=", 9) == 0) {
            configPath.set(argv[i] + 9);
        } else if (strcmp(argv[i], "--fg") == 0) {
            foreground = true;
        } else if (strcmp(argv[i], "--stdout") == 0) {
            toStdout = true;
        } else {
            printUsage(stdout, self);
            return 0;
        }
    }

    Log* log = processLog();
    // Every connection holds a descriptor: the soft limit (often 1024) would
    // let a few hundred silent clients starve the jobs of theirs.
    long descriptorLimit = raiseDescriptorLimit();
    if (!theConfig) theConfig = new Config();
    Config* c = theConfig;
    c->load(&configPath);
    if (c->loadFailed) return startupFailure(c->errorText.c_str());
    StringBuffer::setReportLog(log);

    if (!foreground) {
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid > 0) _exit(0);
        if (pid == 0) Thread::renumberMain(getpid());
    }

    writePidFile();
    giveLogFilesToServiceUser(c);

    std::unique_ptr<ServerSocket> listener;
    try {
        int port = c->getActiveInt("portNo") & 0xFFFF;
        listener = std::make_unique<ServerSocket>(port);
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return startupFailure(e->getMessage());
    }

    std::string dropError = dropPrivileges(c);
    if (!dropError.empty()) return startupFailure(dropError.c_str());
    umask(077);
    unsetenv("HOME");
    unsetenv("SUDO_COMMAND");

    if (!log->open(toStdout)) {
        fprintf(stderr, "%s: cannot open the log file %s: %s\n", NAME, log->getLogPath().c_str(), strerror(errno));
        fflush(stderr);
    }
    log->log(1, String::tmp->append("*** ")
                    ->append(NAME)
                    ->append(EDITION)
                    ->append(" ")
                    ->append(VERSION)
                    ->append(", ")
                    ->appendTmp(dateTimeText()));
    log->log(1, String::tmp->append("uid = ")
                    ->append((int)getuid())
                    ->append(", euid = ")
                    ->append((int)geteuid())
                    ->append(", gid = ")
                    ->append((int)getgid())
                    ->append(", egid = ")
                    ->append((int)getegid()));
    log->log(2, String::tmp->append("open descriptors allowed: ")->append((long long)descriptorLimit));

    try {
        Accounts::clear();
        installReloadRequests();
        c->reload();
        // The writer queues, and with them the spool store and the accounts store.
        renewWriterQueuesAndStores();
        // The history read back, the status pages and the status server.
        startStatus();
        // Job events to the receivers of webhookURLs, from the first job on.
        Webhooks::startForDaemon();
    } catch (Exception* raw) {
        ExceptionPtr e(raw);
        return startupFailure(e->getMessage());
    }

    Signals::setMainThread(pthread_self());
    if (!Signals::install()) log->log(1, "cannot start the log reopening thread; SIGHUP will not reopen the log");

    int loweredFrom = 0;
    std::vector<Socket*> taken;
    for (int counter = 1;;) {
        taken.clear();
        log->log(5, "waiting for request...");
        try {
            // A burst of clients is taken in at once: the kernel's queue
            // must not overflow while this loop starts threads.
            listener->acceptWaiting(taken, 64);
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
            log->log(1, String::tmp->append("Exception: ")->append(e->getMessage()));
            // Out of descriptors or similar: do not spin.
            sleep(1);
            continue;
        }
        int configured = 0;
        try {
            configured = c->getActiveInt("maxConnections");
        } catch (Exception* raw) {
            ExceptionPtr e(raw);
        }
        // 0: no cap of its own, only what the descriptors allow.
        int cap = connectionCap(configured > 0 ? configured : INT_MAX, descriptorLimit);
        if (configured > 0 && cap < configured && loweredFrom != configured) {
            loweredFrom = configured;
            log->log(1, String::tmp->append("maxConnections ")
                            ->append(configured)
                            ->append(" lowered to ")
                            ->append(cap)
                            ->append(": the process may open ")
                            ->append((long long)descriptorLimit)
                            ->append(" descriptors"));
        }
        int openBefore = Socket::openConnections() - (int)taken.size();
        int closedUnanswered = 0;
        for (size_t i = 0; i < taken.size(); ++i) {
            Socket* socket = taken[i];
            // Each connection is logged as if accepted on its own.
            if (i > 0) log->log(5, "waiting for request...");
            // The line is put together without building Strings: while this
            // loop works, the kernel's queue fills.
            char line[48] = "Connection ";
            std::string number = std::to_string(counter);
            strcat(line, number.c_str());
            strcat(line, " accepted");
            log->log(4, line);
            ++counter;
            // The connections open with this one, the batch's earlier ones included.
            int open = openBefore + (int)i + 1 - closedUnanswered;
            if (open > cap) {
                if (open > cap + kRefusalRoom) {
                    // Far beyond the cap even the refusal would cost a
                    // thread: the connection is closed unanswered.
                    log->log(2, "connection closed: too many open connections");
                    socket->setRefused(cap);
                    ::shutdown(socket->getFd(), SHUT_RDWR);
                    delete socket;
                    ++closedUnanswered;
                    continue;
                }
                socket->setRefused(cap);
            }
            (new Burnerd(socket))->start();
        }
    }
}
