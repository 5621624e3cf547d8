/*
 * Checks the waiting time imposed after failed guesses, and the limit on how many answers may wait
 * at once. Each failure yields a wait that holds one of four places for as long as the object
 * lives, or nothing when all are taken. Times are offsets from a fixed base, so no test really
 * waits.
 */
#include "server/guess_delay.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = GuessDelay::Clock;

const Clock::time_point T0 = Clock::now();

// The waits of failures at the given times, each answered before the next.
std::vector<std::chrono::milliseconds> waits_at(const std::vector<Clock::duration>& times) {
    GuessDelay delay;
    std::vector<std::chrono::milliseconds> waits;
    for (const auto time : times) {
        const std::optional<GuessDelay::Wait> wait = delay.failed(T0 + time);
        // The wait dies at the end of each round and frees its place, so the limit of four is
        // never reached here; -1 ms would mark a refusal.
        waits.push_back(wait ? wait->length() : -1ms);
    }
    return waits;
}

TEST(GuessDelay, DoublesWithRecentFailuresAndForgetsThemAfterAQuietMinute) {
    struct Case {
        const char* label;
        std::vector<Clock::duration> times;
        std::vector<std::chrono::milliseconds> waits;
    };
    // The gap since the last failure decides: from 1s to 60s is 59 seconds and the doubling goes
    // on to 4s, while from 1s to 61s is a full minute and starts again at 1s.
    const std::vector<Case> cases = {
        {"a guessing loop", {0s, 1s, 3s, 7s, 15s, 23s}, {1s, 2s, 4s, 8s, 8s, 8s}},
        {"quiet for almost a minute", {0s, 1s, 60s}, {1s, 2s, 4s}},
        {"quiet for a minute", {0s, 1s, 61s, 62s}, {1s, 2s, 1s, 2s}},
        {"quiet after the longest", {0s, 1s, 2s, 3s, 4s, 64s}, {1s, 2s, 4s, 8s, 8s, 1s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(waits_at(c.times), c.waits);
    }
}

TEST(GuessDelay, AtMostFourAnswersWaitAtOnceAndTheOthersStillCount) {
    GuessDelay delay;
    std::vector<std::optional<GuessDelay::Wait>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(delay.failed(T0));
        ASSERT_TRUE(waiting.back());
    }
    EXPECT_EQ(waiting.back()->length(), 8s);
    EXPECT_FALSE(delay.failed(T0));
    EXPECT_FALSE(delay.failed(T0));

    // Destroying one wait frees exactly one place: the next failure gets it, and the one after is
    // refused again.
    waiting.front().reset();
    const std::optional<GuessDelay::Wait> next = delay.failed(T0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->length(), 8s);
    EXPECT_FALSE(delay.failed(T0));
}

}  // namespace
}  // namespace zok
