#include "base/rate_limit.h"

#include <utility>

namespace zok {

RateLimit::RateLimit(std::size_t per_window, Clock::duration window, std::size_t max_keys)
    : per_window_(per_window), window_(window), max_keys_(max_keys) {}

bool RateLimit::admit(const std::string& key, Clock::time_point now) {
    auto it = windows_.find(key);
    if (it != windows_.end() && now - it->second.start >= window_) {
        // The key's window is over: the next expire() still tells what it
        // held back, and the event opens a new one.
        if (it->second.held_back > 0) ended_.push_back({key, it->second.held_back});
        it->second = Window{now};
    }
    if (it == windows_.end()) {
        if (windows_.size() >= max_keys_) expire_windows(now);
        if (windows_.size() >= max_keys_) return false;
        it = windows_.emplace(key, Window{now}).first;
    }
    Window& window = it->second;
    if (window.admitted < per_window_) {
        ++window.admitted;
        return true;
    }
    ++window.held_back;
    return false;
}

std::vector<RateLimit::HeldBack> RateLimit::expire(Clock::time_point now) {
    // A sweep walks every window, so under a flood it runs ten times a
    // window rather than once an event; a count is told at most that late.
    if (!last_sweep_ || now - *last_sweep_ >= window_ / 10) {
        last_sweep_ = now;
        expire_windows(now);
    }
    return std::exchange(ended_, {});
}

void RateLimit::expire_windows(Clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start < window_) {
            ++it;
            continue;
        }
        if (it->second.held_back > 0) ended_.push_back({it->first, it->second.held_back});
        it = windows_.erase(it);
    }
}

LogThrottle::LogThrottle(Clock::duration interval) : interval_(interval) {}

std::optional<std::uint64_t> LogThrottle::pass(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
        ++held_back_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(held_back_, 0);
}

std::string counting_held_back(std::string line, std::uint64_t held_back) {
    if (held_back > 0) line += " (ほか" + std::to_string(held_back) + "回)";
    return line;
}

}  // namespace zok
