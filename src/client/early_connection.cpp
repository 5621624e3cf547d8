/*
 * Carries one connection attempt through its states on the thread that calls pause(). The first
 * pause begins the connect and watches it, later ones go on watching, and a failure or a passed
 * deadline ends in give_up(), after which pauses just sleep. take() ends the attempt too, so it
 * belongs after a pause that returned true.
 */
#include "client/early_connection.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace zok {

EarlyConnection::EarlyConnection(LocalPort& local_port, std::string host, int port,
                                 std::chrono::milliseconds timeout)
    : local_port_(local_port), host_(std::move(host)), port_(port), timeout_(timeout) {}

bool EarlyConnection::pause(std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    if (state_ == State::not_begun) begin();
    if (state_ == State::connecting) watch(end);
    if (state_ == State::connected) return true;
    std::this_thread::sleep_until(end);
    return false;
}

Socket EarlyConnection::take() {
    state_ = State::given_up;
    return std::move(socket_);
}

void EarlyConnection::begin() {
    // A port out of range fails every numbered attempt, which says so.
    if (port_ < 0 || port_ > 65535) {
        give_up();
        return;
    }
    try {
        // The range check keeps this cast exact: 65616 would wrap to port 80.
        socket_ = local_port_.start_connect(host_, static_cast<std::uint16_t>(port_));
        socket_.set_timeout(timeout_);
        deadline_ = Clock::now() + timeout_;
        state_ = State::connecting;
    } catch (const std::exception&) {
        give_up();
    }
}

void EarlyConnection::watch(Clock::time_point until) {
    // Rounded up, so 0.4 ms left waits 1 ms rather than 0; past the deadline the negative rest
    // becomes 0, a mere look.
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(std::min(until, deadline_) - Clock::now(), Clock::duration::zero()));
    try {
        if (socket_.wait_connected(limit)) {
            state_ = State::connected;
        } else if (Clock::now() >= deadline_) {
            give_up();
        }
    } catch (const std::exception&) {
        give_up();
    }
}

void EarlyConnection::give_up() {
    state_ = State::given_up;
    socket_.close();
}

}  // namespace zok
