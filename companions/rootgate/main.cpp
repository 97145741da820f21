// Entry of BrnrootGate: sanitises the process state of a set-user-id
// program, decides whether the caller may use it and dispatches.
#include "RootGate.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef ROOTGATE_SERVICE_USER
#define ROOTGATE_SERVICE_USER "burnerd"
#endif

namespace rootgate {

void complain(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fprintf(stderr, "BrnrootGate: %s\n", text);
    fflush(stderr);
}

bool parseDecimal(const char* text, unsigned long long max, unsigned long long& out) {
    if (text == nullptr || *text == '\0') return false;
    unsigned long long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned digit = unsigned(*p - '0');
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

}  // namespace rootgate

using namespace rootgate;

namespace {

// The three standard descriptors must be open, otherwise a file we open
// could become "standard output" and receive our messages.
void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int nul = open("/dev/null", O_RDWR);
            if (nul != fd) _exit(kFailed);
        }
    }
}

// Only root and the daemon's service user (fixed when the program is built,
// never taken from the caller's environment) may use the gate.
bool callerAllowed(uid_t uid) {
    if (uid == 0) return true;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(ROOTGATE_SERVICE_USER, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    return found->pw_uid == uid;
}

int usage() {
    fprintf(stderr,
            "usage: BrnrootGate -pam                       (user and password on standard input)\n"
            "       BrnrootGate -scsi\n"
            "       BrnrootGate prepareDevice DEVICE UID\n"
            "       BrnrootGate setScheduler PID RR PRIORITY\n");
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    ensureStandardDescriptors();
    umask(077);
    // Nothing here may hang the daemon's thread that waits for us. The
    // caller's signal mask survives exec, so the alarm is unblocked too.
    signal(SIGALRM, SIG_DFL);
    sigset_t alarmSet;
    sigemptyset(&alarmSet);
    sigaddset(&alarmSet, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarmSet, nullptr);
    alarm(60);

    // The caller first: a refused user learns nothing, not even the usage.
    Caller caller{getuid()};
    if (!callerAllowed(caller.uid)) {
        complain("user id %u may not use this program (only root and %s)", unsigned(caller.uid), ROOTGATE_SERVICE_USER);
        return kNotAllowed;
    }
    if (argc < 2) return usage();
    if (geteuid() != 0) {
        complain("not running as root; install the program set-user-id root");
        return kFailed;
    }

    const char* op = argv[1];
    if (strcasecmp(op, "-pam") == 0) {
        if (argc != 2) return usage();
        return checkPassword(caller);
    }
    if (strcasecmp(op, "-scsi") == 0) {
        if (argc != 2) return usage();
        return rescanScsi(caller);
    }
    if (strcasecmp(op, "prepareDevice") == 0) {
        if (argc != 4) return usage();
        return prepareDevice(caller, argv[2], argv[3]);
    }
    if (strcasecmp(op, "setScheduler") == 0) {
        if (argc != 5) return usage();
        return setScheduler(caller, argv[2], argv[3], argv[4]);
    }
    complain("unknown operation <%s>", op);
    return usage();
}
