/*
 * Hands out growing waits for wrong tokens and counts how many are running. failed() picks the
 * length and takes a place; destroying the Wait gives the place back under the same mutex.
 */
#include "server/guess_delay.h"

#include <algorithm>
#include <utility>

namespace zok {

namespace {

// The delay doubles this many times at most before it is the longest.
constexpr int MAX_DOUBLINGS = 3;
// 1 s doubled 3 times is 8 s; changing one constant alone stops the build.
static_assert(FIRST_GUESS_DELAY * (1 << MAX_DOUBLINGS) == LONGEST_GUESS_DELAY);

}  // namespace

GuessDelay::Wait::Wait(GuessDelay* delay, std::chrono::milliseconds length)
    : delay_(delay), length_(length) {}

// The source loses its pointer, so only one of the two destructors gives the place back.
GuessDelay::Wait::Wait(Wait&& other) noexcept
    : delay_(std::exchange(other.delay_, nullptr)), length_(other.length_) {}

GuessDelay::Wait::~Wait() {
    if (delay_ == nullptr) return;
    std::lock_guard lock(delay_->mutex_);
    --delay_->waiting_;
}

std::optional<GuessDelay::Wait> GuessDelay::failed(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_failure_ && now - *last_failure_ >= GUESSES_FORGOTTEN_AFTER) recent_failures_ = 0;
    last_failure_ = now;
    const int doublings = std::min(recent_failures_, MAX_DOUBLINGS);
    // Successive failures wait 1, 2, 4, 8 and 8 s. The count stops at 4, so it cannot overflow.
    recent_failures_ = std::min(recent_failures_ + 1, MAX_DOUBLINGS + 1);
    // The failure has been counted by now, so refused callers lengthen later waits too.
    if (waiting_ >= MAX_DELAYED_ANSWERS) return std::nullopt;
    ++waiting_;
    return Wait(this, FIRST_GUESS_DELAY * (1 << doublings));
}

}  // namespace zok
