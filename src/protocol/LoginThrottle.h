#pragma once
// Slows down password guessing: after a few failed checks from one client
// address, every further check from there waits its turn, and the turns
// move further apart with each failure (1 s, 2 s, 4 s ... at most 30 s).
// Failures are forgotten ten minutes after the last one, so the real user
// is never locked out for good. A success does not clear the count: an
// attacker with an account of its own must not reset it between guesses.
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFreeFailures = 5;
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kMaxDelay{30000};
    static constexpr std::chrono::seconds kForgetAfter{600};
    // A turn further off than this is refused rather than waited for.
    static constexpr std::chrono::seconds kLongestWait{60};
    static constexpr std::chrono::milliseconds kRefused{-1};

    // what names the check in the log ("login", "configuration editor").
    explicit LoginThrottle(const char* what);

    // The wait before a check from address may run at now, and that turn
    // taken; kRefused when the turn is further off than kLongestWait.
    std::chrono::milliseconds reserve(const std::string& address, Clock::time_point now);
    // A failed check from address at now; logged once the delay starts.
    void failed(const std::string& address, Clock::time_point now);
    // The failures from address counted at now.
    int failures(const std::string& address, Clock::time_point now);

    // reserve() with the clock, then the wait itself; false when refused.
    bool waitTurn(const std::string& address);
    void failedNow(const std::string& address) { failed(address, Clock::now()); }
    // Every address's failures forgotten (the fuzz targets start each input
    // afresh, as a real attacker's guesses would not).
    void forgetAll();

    // The process-wide ones of the command protocol and the web editor.
    static LoginThrottle& logins();
    static LoginThrottle& editor();

private:
    struct Entry {
        int failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point nextTurn;
    };
    std::chrono::milliseconds delayAfter(int failureCount) const;
    // The entry of address, forgotten first when its last failure is old.
    Entry* find(const std::string& address, Clock::time_point now);

    std::string what;
    std::mutex lock;
    std::unordered_map<std::string, Entry> entries;
};
