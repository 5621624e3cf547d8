#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zok {

// Lets at most `per_window` events of each key through in every window (one
// second unless told otherwise) that begins with the key's first event, and
// counts the events it holds back. At most `max_keys` windows are open at
// once: when they are all taken, events of a new key are held back without
// being counted, so a flood from ever new keys cannot grow the table.
//
// Not for concurrent use: each loop owns its own.
class RateLimit {
  public:
    using Clock = std::chrono::steady_clock;

    struct HeldBack {
        std::string key;
        std::uint64_t count;
    };

    explicit RateLimit(std::size_t per_window, Clock::duration window = std::chrono::seconds(1),
                       std::size_t max_keys = 4096);

    // True when the event may go through.
    bool admit(const std::string& key, Clock::time_point now = Clock::now());
    // Closes the windows that are over; tells, for each that held events
    // back, how many. Cheap to call for every event: it looks at the windows
    // only ten times a window.
    std::vector<HeldBack> expire(Clock::time_point now = Clock::now());

  private:
    struct Window {
        Clock::time_point start;
        std::size_t admitted = 0;
        std::uint64_t held_back = 0;
    };

    void expire_windows(Clock::time_point now);

    const std::size_t per_window_;
    const Clock::duration window_;
    const std::size_t max_keys_;
    std::map<std::string, Window> windows_;
    std::vector<HeldBack> ended_;  // windows closed but not yet told
    std::optional<Clock::time_point> last_sweep_;
};

// Lets a line that may repeat quickly out at most once per interval, and
// counts the ones it holds back so that the next line written can say how
// many there were.
//
// Not for concurrent use.
class LogThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1));

    // When a line may be written now, how many were held back since the last
    // one written; nothing when this one is held back.
    std::optional<std::uint64_t> pass(Clock::time_point now = Clock::now());

  private:
    const Clock::duration interval_;
    std::optional<Clock::time_point> last_;
    std::uint64_t held_back_ = 0;
};

// A line written after held-back ones says how many there were.
std::string counting_held_back(std::string line, std::uint64_t held_back);

}  // namespace zok
