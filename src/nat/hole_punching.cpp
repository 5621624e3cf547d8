#include "nat/hole_punching.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "base/console.h"
#include "base/failure.h"
#include "net/socket.h"

namespace zok {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t MAX_DATAGRAM_SIZE = 1024;
constexpr auto PAUSE_BEFORE_ANSWER = 100ms;
constexpr auto ANSWER_WAIT = 100ms;
constexpr auto PAUSE_AFTER_FAILURE = 100ms;

// Waits as the pause function says, or sleeps; true ends the call.
bool paused(const PunchPause& pause, std::chrono::milliseconds wait) {
    if (pause) return pause(wait);
    std::this_thread::sleep_for(wait);
    return false;
}

enum class Attempt { acknowledged, unanswered, ended };

// One punch and the short wait for its answer.
Attempt attempt(Socket& socket, const std::string& remote_ip, int remote_port,
                const PunchPause& pause) {
    socket.send_to(as_bytes(PUNCH_DATAGRAM), remote_ip,
                   checked_port(remote_port, "port must be 0-65535"));
    if (paused(pause, PAUSE_BEFORE_ANSWER)) return Attempt::ended;
    const std::optional<Datagram> datagram =
        socket.receive_from_within(MAX_DATAGRAM_SIZE, ANSWER_WAIT);
    return datagram && as_text(datagram->data) == PUNCH_ACK_DATAGRAM ? Attempt::acknowledged
                                                                     : Attempt::unanswered;
}

// A send that fails at once would otherwise be retried, and printed, as fast
// as the loop can go. True ends the call.
bool failed_attempt(const std::string& error, const PunchPause& pause) {
    print_line("Punch hole error: " + error);
    return paused(pause, PAUSE_AFTER_FAILURE);
}

}  // namespace

void HolePunchingManager::punch_hole(std::uint16_t local_port, const std::string& remote_ip,
                                     int remote_port, double duration, const PunchPause& pause) {
    try {
        Socket socket = Socket::udp();
        socket.bind({"0.0.0.0", local_port});
        // Bounds the sends; the wait for an answer has its own limit.
        socket.set_timeout(ANSWER_WAIT);
        // Counted in floating seconds, so any duration (negative, huge, not a
        // number) is simply compared, never converted.
        const auto start = Clock::now();
        bool ended = false;
        while (!ended && std::chrono::duration<double>(Clock::now() - start).count() < duration) {
            try {
                ended = attempt(socket, remote_ip, remote_port, pause) != Attempt::unanswered;
            } catch (const std::exception& error) {
                ended = failed_attempt(report_of(error).text, pause);
            }
        }
        socket.close();
    } catch (const std::exception& error) {
        print_line("Hole punching failed: " + report_of(error).text);
    }
}

}  // namespace zok
