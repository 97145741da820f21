// "setScheduler": round-robin real-time scheduling for one process of the
// caller (the daemon raises the image creator feeding the writer on the fly).
#include "RootGate.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace rootgate {
namespace {

// Owns one descriptor and closes it on every return path. A negative value, as a failed open or
// syscall leaves, may be held and is never closed, so users test get() first. Copies are deleted
// because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Real and effective user id of a process from /proc/<pid>/status.
bool processOwner(pid_t pid, uid_t& real, uid_t& effective) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    std::string text;
    char buffer[4096];
    // The size test comes before each append, so the text can pass 65536 bytes by less than one
    // buffer.
    ssize_t n;
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0 && text.size() < 65536) text.append(buffer, size_t(n));
    // The leading line feed ties the match to the start of a line, and + 5 skips the five
    // characters of "\nUid:". From "Uid: 1000 0 0 0" the scan takes real 1000 and effective 0.
    size_t at = text.find("\nUid:");
    if (at == std::string::npos) return false;
    unsigned r = 0, e = 0;
    if (sscanf(text.c_str() + at + 5, "%u %u", &r, &e) != 2) return false;
    real = r;
    effective = e;
    return true;
}

// A pidfd pins the identity of the process: if it is still alive after our
// checks, the number was not reused by another process in between.
bool stillAlive(int pidfd) { return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace

int setScheduler(const Caller& caller, const char* pidText, const char* policy, const char* priorityText) {
    unsigned long long pidValue = 0, priorityValue = 0;
    // Zero is refused because the scheduling calls take it as the calling process, here the gate
    // itself. The maximum keeps the later cast to pid_t positive.
    if (!parseDecimal(pidText, 0x7fffffffULL, pidValue) || pidValue == 0) {
        complain("setScheduler: bad process id <%s>", pidText);
        return kUsage;
    }
    if (strcasecmp(policy, "RR") != 0) {
        complain("setScheduler: unsupported policy <%s> (only RR)", policy);
        return kUsage;
    }
    int low = sched_get_priority_min(SCHED_RR), high = sched_get_priority_max(SCHED_RR);
    // The cap of 1000 keeps the casts to int exact; the system's own range then decides. With a
    // range of 1 to 99, "100" parses but is refused.
    if (!parseDecimal(priorityText, 1000, priorityValue) || int(priorityValue) < low || int(priorityValue) > high) {
        complain("setScheduler: bad priority <%s> (%d to %d)", priorityText, low, high);
        return kUsage;
    }
    pid_t pid = pid_t(pidValue);
    int priority = int(priorityValue);

    // Opened before the owner is read, so that stillAlive() below can vouch for the process whose
    // ids were checked.
    Fd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0) {
        complain("setScheduler: no process %d: %s", int(pid), strerror(errno));
        return kFailed;
    }
    uid_t real = 0, effective = 0;
    if (!processOwner(pid, real, effective)) {
        complain("setScheduler: cannot find the owner of process %d", int(pid));
        return kFailed;
    }
    // Both ids must match: a set-user-id program started by user 1000 may show real 1000 but
    // effective 0, and is refused. Root skips the comparison.
    if (!caller.isRoot() && (real != caller.uid || effective != caller.uid)) {
        complain("setScheduler: process %d does not belong to user id %u", int(pid), unsigned(caller.uid));
        return kNotAllowed;
    }
    if (!stillAlive(pidfd.get())) {
        complain("setScheduler: process %d has ended", int(pid));
        return kFailed;
    }
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(pid, SCHED_RR, &param) != 0) {
        complain("setScheduler: process %d: %s", int(pid), strerror(errno));
        return kFailed;
    }
    // Success is reported only after the kernel gives back the requested policy and priority.
    sched_param now{};
    if (sched_getscheduler(pid) != SCHED_RR || sched_getparam(pid, &now) != 0 || now.sched_priority != priority) {
        complain("setScheduler: process %d does not run under RR %d", int(pid), priority);
        return kFailed;
    }
    printf("setScheduler: process %d runs SCHED_RR with priority %d\n", int(pid), priority);
    fflush(stdout);
    return kOk;
}

}  // namespace rootgate
