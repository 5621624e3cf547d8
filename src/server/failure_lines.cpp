/*
 * Limits repeated lines per address and kind with windows of one second. write() and flush()
 * change the table under the lock but only collect the lines due, in order, and pass them to
 * write_ after releasing it, so a slow writer does not block other callers. Windows that are over
 * are ended by whichever call comes next, as there is no timer here.
 */
#include "server/failure_lines.h"

#include "base/rate_limit.h"

namespace zok {

namespace {

constexpr std::chrono::seconds WINDOW{1};
constexpr std::chrono::milliseconds SWEEP_INTERVAL{100};

}  // namespace

FailureLines::FailureLines(Write write, std::size_t max_windows)
    : write_(std::move(write)), max_windows_(max_windows) {}

void FailureLines::write(const std::string& address, std::string_view kind, std::string_view detail,
                         Clock::time_point now) {
    std::vector<std::string> due;
    {
        std::lock_guard lock(mutex_);
        end_windows(now, due);
        Key key{address, std::string(kind)};
        auto it = windows_.find(key);
        // Sweeps are up to 100 ms apart, so this key's window may be over and still in the table.
        // It is closed and restarted here, and its closing line goes out before the new one.
        if (it != windows_.end() && now - it->second.start >= WINDOW) {
            end_window(it->second, due);
            it->second = Window{now};
        }
        if (it == windows_.end()) {
            // Sweeps regardless of the interval: windows already over must give up their places
            // before a line is dropped for want of one.
            if (windows_.size() >= max_windows_) sweep(now, due);
            if (windows_.size() < max_windows_) {
                it = windows_.emplace(std::move(key), Window{now}).first;
            }
        }
        if (it != windows_.end()) {
            std::string line = std::string(kind) + std::string(detail);
            Window& window = it->second;
            if (window.written < MAX_FAILURE_LINES_PER_SECOND) {
                ++window.written;
                due.push_back(std::move(line));
            } else {
                ++window.held_back;
                window.last_held_back = std::move(line);
            }
        }
    }
    for (const std::string& line : due) write_(line);
}

void FailureLines::flush(Clock::time_point now) {
    std::vector<std::string> due;
    {
        std::lock_guard lock(mutex_);
        end_windows(now, due);
    }
    for (const std::string& line : due) write_(line);
}

void FailureLines::end_window(const Window& window, std::vector<std::string>& due) {
    if (window.held_back == 0) return;
    // The line shown is itself one of those held back, hence the minus one: of 8 lines in a second
    // 5 are written, 3 are held back, and the closing line counts 2 others.
    due.push_back(counting_held_back(window.last_held_back, window.held_back - 1));
}

void FailureLines::end_windows(Clock::time_point now, std::vector<std::string>& due) {
    if (last_sweep_ && now - *last_sweep_ < SWEEP_INTERVAL) return;
    sweep(now, due);
}

void FailureLines::sweep(Clock::time_point now, std::vector<std::string>& due) {
    last_sweep_ = now;
    for (auto it = windows_.begin(); it != windows_.end();) {
        const Window& window = it->second;
        if (now - window.start < WINDOW) {
            ++it;
            continue;
        }
        end_window(window, due);
        it = windows_.erase(it);
    }
}

}  // namespace zok
