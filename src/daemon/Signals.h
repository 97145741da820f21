#pragma once

#include <pthread.h>

// The daemon's signal handling: SIGHUP reopens the log, SIGPIPE is only
// logged, SIGTERM ends with status 0, the fatal signals end at once.
namespace Signals {

// Records the thread that SIGTERM ends with a normal exit (exit handlers run).
void setMainThread(pthread_t thread);

// Installs every handler and starts the thread that does what SIGHUP,
// SIGPIPE and SIGTERM ask for (reopen the log, log, end), outside the
// handlers. Returns false when that thread cannot be started (SIGHUP then
// does nothing and SIGTERM ends the process from its handler).
bool install();

}  // namespace Signals
