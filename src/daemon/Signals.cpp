#include "daemon/Signals.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "foundation/Log.h"
#include "foundation/Thread.h"

namespace {

pthread_t mainThread;
bool mainThreadSet = false;
int hupPipe[2] = {-1, -1};

// What the handlers of SIGHUP, SIGPIPE and SIGTERM ask for. Logging, reopening
// the log and running the exit handlers allocate and take locks, which the
// interrupted thread may hold; so a handler only writes one of these bytes
// into a pipe, and this thread does the work.
constexpr char kReopen = 'h';
constexpr char kBrokenPipe = 'p';
constexpr char kTermMain = 'T';
constexpr char kTermOther = 't';

class SignalWatcher : public Thread {
public:
    void run() override {
        char c;
        for (;;) {
            ssize_t n = ::read(hupPipe[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            switch (c) {
            case kReopen:
                processLog()->log(1, "sigHupHandler: reopening the log file");
                processLog()->reopen();
                break;
            case kBrokenPipe: processLog()->log(5, "sigPipeHandler: broken pipe"); break;
            case kTermMain: processLog()->log(1, "sigTermHandler: preparing for termination"); exit(0);
            case kTermOther: processLog()->log(1, "sigTermHandler: not main thread"); _exit(0);
            default: break;
            }
        }
    }
};

// False when the pipe is missing (its set-up failed) or full.
bool tellWatcher(char what) {
    if (hupPipe[1] < 0) return false;
    int saved = errno;
    bool told = ::write(hupPipe[1], &what, 1) == 1;
    errno = saved;
    return told;
}

extern "C" void sigHupHandler(int) {
    // A full pipe already holds a pending reopen.
    (void)tellWatcher(kReopen);
}

extern "C" void sigPipeHandler(int) { (void)tellWatcher(kBrokenPipe); }

extern "C" void sigTermHandler(int) {
    bool inMain = mainThreadSet && pthread_equal(pthread_self(), mainThread);
    if (tellWatcher(inMain ? kTermMain : kTermOther)) return;
    // Without the watcher: end here, as directly as a handler can.
    if (inMain) {
        processLog()->log(1, "sigTermHandler: preparing for termination");
        exit(0);
    }
    processLog()->log(1, "sigTermHandler: not main thread");
    _exit(0);
}

// A crash must not look like a normal end to whoever started the daemon, so
// the fatal signals end with 128 + the signal number.
extern "C" void sigAbrtHandler(int) {
    processLog()->log(1, "sigAbrtHandler: preparing for termination");
    _exit(128 + SIGABRT);
}

extern "C" void sigBusHandler(int) {
    processLog()->log(1, "sigBusHandler: preparing for termination");
    _exit(128 + SIGBUS);
}

extern "C" void sigSegvHandler(int) {
    processLog()->log(1, "sigSegvHandler: preparing for termination");
    _exit(128 + SIGSEGV);
}

}  // namespace

void Signals::setMainThread(pthread_t thread) {
    mainThread = thread;
    mainThreadSet = true;
}

bool Signals::install() {
    bool ok = true;
    if (hupPipe[0] < 0) {
        if (pipe2(hupPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            ok = false;
        } else {
            // The reading end blocks; only the handler's end must never block.
            fcntl(hupPipe[0], F_SETFL, fcntl(hupPipe[0], F_GETFL) & ~O_NONBLOCK);
            if (!(new SignalWatcher())->start()) {
                // Nobody would read what the handlers write: they act
                // themselves instead.
                ::close(hupPipe[0]);
                ::close(hupPipe[1]);
                hupPipe[0] = hupPipe[1] = -1;
                ok = false;
            }
        }
    }
    // Without the watcher SIGHUP does nothing, but it must not end the daemon.
    signal(SIGHUP, sigHupHandler);
    signal(SIGPIPE, sigPipeHandler);
    signal(SIGTERM, sigTermHandler);
    signal(SIGABRT, sigAbrtHandler);
    signal(SIGBUS, sigBusHandler);
    signal(SIGSEGV, sigSegvHandler);
    return ok;
}
