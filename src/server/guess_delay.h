#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace zok {

// The wait before the answer to a wrong token doubles with each recent
// failure before it, from the first to the longest; failures are forgotten
// once none has come for a quiet minute.
inline constexpr std::chrono::seconds FIRST_GUESS_DELAY{1};
inline constexpr std::chrono::seconds LONGEST_GUESS_DELAY{8};
inline constexpr std::chrono::minutes GUESSES_FORGOTTEN_AFTER{1};
// Answers that wait at once; a caller beyond them is closed on unanswered.
inline constexpr std::size_t MAX_DELAYED_ANSWERS = 4;

// Slows password guessing from the address every tunnelled caller comes
// from: blocking it would lock out every one of them, so its wrong tokens
// are answered late instead. A right token is never kept waiting.
//
// Any thread; a Wait must not outlive its GuessDelay.
class GuessDelay {
  public:
    using Clock = std::chrono::steady_clock;

    // One answer waiting for its time; while it lives it holds one of the
    // MAX_DELAYED_ANSWERS places.
    class Wait {
      public:
        Wait(Wait&& other) noexcept;
        Wait& operator=(Wait&&) = delete;
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        ~Wait();

        std::chrono::milliseconds length() const { return length_; }

      private:
        friend class GuessDelay;
        Wait(GuessDelay* delay, std::chrono::milliseconds length);

        GuessDelay* delay_;  // nothing once moved from
        std::chrono::milliseconds length_;
    };

    // Counts one more wrong token: the wait before it is answered, or
    // nothing when MAX_DELAYED_ANSWERS already wait.
    std::optional<Wait> failed(Clock::time_point now = Clock::now());

  private:
    std::mutex mutex_;
    int recent_failures_ = 0;
    std::optional<Clock::time_point> last_failure_;
    std::size_t waiting_ = 0;
};

}  // namespace zok
