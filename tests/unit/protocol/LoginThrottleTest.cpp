// The slow-down of password guesses per client address, on a clock the
// test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/LoginThrottle.h"

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using ms = std::chrono::milliseconds;

TEST(LoginThrottle, WaitsGrowAfterTheFreeFailuresAndEndAtTheLimit) {
    LoginThrottle t("login");
    Clock::time_point now{};
    // One guess after another, each made as soon as its turn came: the
    // wait before each check.
    const std::vector<ms> expected = {0ms,    0ms,    0ms,    0ms,     0ms,     1000ms,
                                      2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms};
    for (size_t i = 0; i < expected.size(); i++) {
        ms wait = t.reserve("10.0.0.1", now);
        EXPECT_EQ(wait, expected[i]) << "check " << i + 1;
        now += wait;
        t.failed("10.0.0.1", now);
    }
    // Another address is not slowed down by them.
    EXPECT_EQ(t.reserve("10.0.0.2", now), 0ms);
}

TEST(LoginThrottle, ChecksOnSeveralConnectionsAtOnceGetTurnsApart) {
    LoginThrottle t("login");
    Clock::time_point now{};
    for (int i = 0; i < 6; i++) t.failed("10.0.0.1", now);
    // Six failures: turns 2 s apart. Connections asking at once wait their
    // turns one after another; a turn beyond a minute is refused, and takes
    // no turn.
    std::vector<ms> waits;
    for (int i = 0; i < 32; i++) waits.push_back(t.reserve("10.0.0.1", now));
    for (int i = 0; i < 30; i++) EXPECT_EQ(waits[i], ms(2000 * (i + 1))) << i;
    EXPECT_EQ(waits[30], LoginThrottle::kRefused);
    EXPECT_EQ(waits[31], LoginThrottle::kRefused);
    EXPECT_EQ(t.reserve("10.0.0.1", now + 2s), ms(60000));
}

TEST(LoginThrottle, FailuresAreForgottenAfterTenQuietMinutesNotAfterASuccess) {
    LoginThrottle t("editor");
    Clock::time_point now{};
    for (int i = 0; i < 7; i++) t.failed("10.0.0.1", now);
    EXPECT_EQ(t.failures("10.0.0.1", now), 7);
    // A successful check changes nothing: an attacker's own account would
    // otherwise reset the count between guesses.
    now += 9min;
    EXPECT_GT(t.reserve("10.0.0.1", now), ms(-1));
    EXPECT_EQ(t.failures("10.0.0.1", now), 7);
    now += 1min + 1s;
    EXPECT_EQ(t.failures("10.0.0.1", now), 0);
    EXPECT_EQ(t.reserve("10.0.0.1", now), 0ms);
}

}  // namespace
