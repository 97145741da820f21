#include "session/Interrupt.h"

#include <atomic>
#include <csignal>
#include <cstring>

namespace discloom {

namespace {

std::atomic<int> gInterrupts{0};

extern "C" void onInterrupt(int) { gInterrupts.fetch_add(1); }

}  // namespace

void installInterruptHandler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking calls return so the flag is seen
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int interruptCount() { return gInterrupts.load(); }

void resetInterrupts() { gInterrupts.store(0); }

}  // namespace discloom
