#include "daemon/Signals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/Thread.h"

namespace {

pthread_t mainThread;
bool mainThreadSet = false;
int hupPipe[2] = {-1, -1};

// Reopening the log takes the log's lock, which the interrupted thread may
// hold; so the handler only wakes this thread, which does the work.
class LogReopener : public Thread {
public:
    void run() override
    {
        char c;
        for (;;) {
            ssize_t n = ::read(hupPipe[0], &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            processLog()->log(1, "sigHupHandler: reopening the log file");
            processLog()->reopen();
        }
    }
};

extern "C" void sigHupHandler(int)
{
    int saved = errno;
    char c = 'h';
    if (::write(hupPipe[1], &c, 1) < 0) {
        // A full pipe already holds a pending reopen.
    }
    errno = saved;
}

extern "C" void sigPipeHandler(int)
{
    processLog()->log(5, "sigPipeHandler: broken pipe");
}

extern "C" void sigTermHandler(int)
{
    if (mainThreadSet && pthread_equal(pthread_self(), mainThread)) {
        processLog()->log(1, "sigTermHandler: preparing for termination");
        exit(0);
    }
    processLog()->log(1, "sigTermHandler: not main thread");
    _exit(0);
}

// A crash must not look like a normal end to whoever started the daemon, so
// the fatal signals end with 128 + the signal number.
extern "C" void sigAbrtHandler(int)
{
    processLog()->log(1, "sigAbrtHandler: preparing for termination");
    _exit(128 + SIGABRT);
}

extern "C" void sigBusHandler(int)
{
    processLog()->log(1, "sigBusHandler: preparing for termination");
    _exit(128 + SIGBUS);
}

extern "C" void sigSegvHandler(int)
{
    processLog()->log(1, "sigSegvHandler: preparing for termination");
    _exit(128 + SIGSEGV);
}

}  // namespace

void Signals::setMainThread(pthread_t thread)
{
    mainThread = thread;
    mainThreadSet = true;
}

bool Signals::install()
{
    bool ok = true;
    if (hupPipe[0] < 0) {
        if (pipe2(hupPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            ok = false;
        } else {
            // The reading end blocks; only the handler's end must never block.
            fcntl(hupPipe[0], F_SETFL, fcntl(hupPipe[0], F_GETFL) & ~O_NONBLOCK);
            if (!(new LogReopener())->start())
                ok = false;
        }
    }
    if (hupPipe[1] >= 0)
        signal(SIGHUP, sigHupHandler);
    signal(SIGPIPE, sigPipeHandler);
    signal(SIGTERM, sigTermHandler);
    signal(SIGABRT, sigAbrtHandler);
    signal(SIGBUS, sigBusHandler);
    signal(SIGSEGV, sigSegvHandler);
    return ok;
}
