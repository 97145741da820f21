/*
 * Slows down repeated failed checks per address by handing out turns. waitTurn() runs before a
 * check and sleeps until the turn that reserve() gives, or returns false when that turn lies too
 * far ahead. failed() follows a wrong check, raises the address's count and may push its next turn
 * back. One lock guards the table of addresses.
 */
#include "protocol/LoginThrottle.h"

#include <algorithm>
#include <thread>

#include "foundation/Log.h"

namespace {

// Addresses kept at most; the oldest failures go first beyond it, so a
// flood of addresses cannot make the table grow without end.
constexpr size_t kMaxEntries = 4096;

}  // namespace

LoginThrottle::LoginThrottle(const char* name) : what(name) {}

std::chrono::milliseconds LoginThrottle::delayAfter(int failureCount) const {
    // The delay starts with kFirstDelay at kFreeFailures failures and doubles with each further
    // one: two failures later it is four times kFirstDelay, unless kMaxDelay cuts it.
    int steps = failureCount - kFreeFailures;
    if (steps < 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds d = kFirstDelay;
    for (int i = 0; i < steps && d < kMaxDelay; i++) d *= 2;
    return std::min(d, kMaxDelay);
}

// Call with lock held; the pointer leads into entries, so use it only under that same lock. An
// entry older than kForgetAfter is erased here, and the address then starts again from no
// failures.
LoginThrottle::Entry* LoginThrottle::find(const std::string& address, Clock::time_point now) {
    auto it = entries.find(address);
    if (it == entries.end()) return nullptr;
    if (now - it->second.lastFailure > kForgetAfter) {
        entries.erase(it);
        return nullptr;
    }
    return &it->second;
}

std::chrono::milliseconds LoginThrottle::reserve(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock);
    Entry* e = find(address, now);
    if (e == nullptr || e->failures < kFreeFailures) return std::chrono::milliseconds(0);
    // With nextTurn already past and a delay of d, three checks at once wait 0, d and 2d.
    Clock::time_point turn = std::max(now, e->nextTurn);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(turn - now);
    // A refusal leaves nextTurn as it is, so refused tries do not push the turn further away.
    if (wait > kLongestWait) return kRefused;
    // Checks that come at once, on several connections, get turns apart.
    e->nextTurn = turn + delayAfter(e->failures);
    return wait;
}

void LoginThrottle::failed(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock);
    Entry* e = find(address, now);
    if (e == nullptr) {
        if (entries.size() >= kMaxEntries) {
            auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
            entries.erase(oldest);
        }
        e = &entries[address];
        e->nextTurn = now;
    }
    e->failures++;
    e->lastFailure = now;
    auto delay = delayAfter(e->failures);
    if (delay.count() == 0) return;
    // The later time wins, so a new failure cannot pull nextTurn back before turns already given
    // to waiting checks.
    e->nextTurn = std::max(e->nextTurn, now + delay);
    processLog()->logf(1, "%s: %d failed checks from %s, the next one waits %lld ms", what.c_str(), e->failures,
                       address.c_str(), static_cast<long long>(delay.count()));
}

int LoginThrottle::failures(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock);
    Entry* e = find(address, now);
    return e ? e->failures : 0;
}

void LoginThrottle::forgetAll() {
    std::lock_guard<std::mutex> guard(lock);
    entries.clear();
}

bool LoginThrottle::waitTurn(const std::string& address) {
    // reserve() has released the lock when the sleep starts, so other addresses are not held up.
    std::chrono::milliseconds wait = reserve(address, Clock::now());
    if (wait == kRefused) return false;
    // Bounded by kLongestWait.
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    return true;
}

LoginThrottle& LoginThrottle::logins() {
    // Never destroyed: connection threads may check while the exit handlers run.
    static auto* t = new LoginThrottle("login");
    return *t;
}

LoginThrottle& LoginThrottle::editor() {
    static auto* t = new LoginThrottle("configuration editor");
    return *t;
}
