#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zok {

// Lines of one kind from one address written as they come in each second.
inline constexpr std::size_t MAX_FAILURE_LINES_PER_SECOND = 5;

// Writes the lines a caller can make the server repeat as fast as it can
// connect (refusals, failed requests). Of each kind of line from one address,
// MAX_FAILURE_LINES_PER_SECOND go out in each second that begins with the
// first of them; the rest are held back, and once the second is over the last
// of them goes out saying how many others there were. A flood thus leaves a
// few lines a second, and none goes untold. At most `max_windows` seconds of
// address and kind are open at once: lines of yet another are dropped, so a
// flood from ever new addresses cannot grow the table.
//
// Any thread; the lines are written outside the lock.
class FailureLines {
  public:
    using Clock = std::chrono::steady_clock;
    using Write = std::function<void(const std::string&)>;

    explicit FailureLines(Write write, std::size_t max_windows = 4096);

    // Writes the line `kind` + `detail` (kind: its fixed start, such as
    // "[拒否] 認証失敗: ") now or later.
    void write(const std::string& address, std::string_view kind, std::string_view detail,
               Clock::time_point now = Clock::now());
    // Writes what the seconds that are over held back. Cheap to call often.
    void flush(Clock::time_point now = Clock::now());

  private:
    struct Window {
        Clock::time_point start;
        std::size_t written = 0;
        std::uint64_t held_back = 0;
        std::string last_held_back{};
    };
    using Key = std::pair<std::string, std::string>;  // address, kind

    // A window that held lines back ends with the last of them, counting the
    // others.
    static void end_window(const Window& window, std::vector<std::string>& due);
    // Under the lock: ends the windows that are over, giving their closing
    // lines to `due`. A sweep walks every window, so end_windows() sweeps
    // ten times a second at most.
    void end_windows(Clock::time_point now, std::vector<std::string>& due);
    void sweep(Clock::time_point now, std::vector<std::string>& due);

    const Write write_;
    const std::size_t max_windows_;
    std::mutex mutex_;
    std::map<Key, Window> windows_;
    std::optional<Clock::time_point> last_sweep_;
};

}  // namespace zok
