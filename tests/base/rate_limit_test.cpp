/*
 * Checks the per-key event limit and the log throttle. Times are passed in as offsets from one
 * fixed point, so nothing sleeps and the window edges are exact.
 */
#include "base/rate_limit.h"

#include <gtest/gtest.h>

namespace zok {
namespace {

using Clock = RateLimit::Clock;
using namespace std::chrono_literals;

const Clock::time_point T0 = Clock::time_point(100s);

TEST(RateLimit, AdmitsTheFirstEventsOfAWindowAndCountsTheRest) {
    RateLimit limit(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.admit("a", T0 + 10ms * i));
    EXPECT_FALSE(limit.admit("a", T0 + 100ms));
    EXPECT_FALSE(limit.admit("a", T0 + 999ms));
    // Other keys have windows of their own.
    EXPECT_TRUE(limit.admit("b", T0 + 500ms));

    EXPECT_TRUE(limit.expire(T0 + 999ms).empty());
    // Asked again within a tenth of the window, it does not look yet.
    EXPECT_TRUE(limit.expire(T0 + 1050ms).empty());
    // The last look was at 999 ms, so the next is due at 1099. The window of "a" ended at 1000
    // with two refusals; that of "b" runs until 1500.
    const auto held_back = limit.expire(T0 + 1099ms);
    ASSERT_EQ(held_back.size(), 1u);
    EXPECT_EQ(held_back[0].key, "a");
    EXPECT_EQ(held_back[0].count, 2u);
    EXPECT_TRUE(limit.admit("a", T0 + 1099ms));
}

TEST(RateLimit, AnEventAfterItsWindowOpensANewOneAndTheOldCountIsStillTold) {
    RateLimit limit(1);
    EXPECT_TRUE(limit.admit("a", T0));
    EXPECT_FALSE(limit.admit("a", T0 + 1ms));
    // Opens a second window before expire() has told of the first, whose one refusal must survive
    // that.
    EXPECT_TRUE(limit.admit("a", T0 + 1500ms));
    const auto held_back = limit.expire(T0 + 1600ms);
    ASSERT_EQ(held_back.size(), 1u);
    EXPECT_EQ(held_back[0].count, 1u);
    EXPECT_TRUE(limit.expire(T0 + 3s).empty());
}

TEST(RateLimit, AFullTableHoldsBackNewKeysUntilWindowsEnd) {
    // Five events a window, one-second windows, room for two keys. "c" is refused for want of
    // room, not for its count, and fits at exactly one second, when the other windows are over.
    RateLimit limit(5, 1s, 2);
    EXPECT_TRUE(limit.admit("a", T0));
    EXPECT_TRUE(limit.admit("b", T0));
    EXPECT_FALSE(limit.admit("c", T0 + 10ms));
    EXPECT_TRUE(limit.admit("a", T0 + 20ms));
    EXPECT_TRUE(limit.admit("c", T0 + 1s));
}

// pass() returns how many lines were held back since the last one written, or nullopt when this
// one is to be held back too.
TEST(LogThrottle, WritesAtMostOneLinePerIntervalAndCountsTheOthers) {
    LogThrottle throttle;
    EXPECT_EQ(throttle.pass(T0), 0u);
    EXPECT_EQ(throttle.pass(T0 + 1ms), std::nullopt);
    EXPECT_EQ(throttle.pass(T0 + 999ms), std::nullopt);
    EXPECT_EQ(throttle.pass(T0 + 1s), 2u);
    EXPECT_EQ(throttle.pass(T0 + 5s), 0u);
}

}  // namespace
}  // namespace zok
