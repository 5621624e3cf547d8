#include "client/local_port.h"

#include <cerrno>
#include <random>

#include "base/failure.h"

namespace zok {

namespace {

// Enough that a busy machine never runs out of them; few enough that a
// machine where nothing can be bound fails soon.
constexpr int DRAWS_PER_USE = 50;

std::uint16_t random_port() {
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> port(LocalPort::MIN, LocalPort::MAX);
    return static_cast<std::uint16_t>(port(engine));
}

Socket reusable_tcp() {
    Socket socket = Socket::tcp();
    socket.set_reuse_address();
    return socket;
}

}  // namespace

LocalPort::LocalPort(std::uint16_t given)
    : drawn_(given == 0), number_(given != 0 ? given : random_port()) {}

void LocalPort::make_usable() {
    draws_left_ = DRAWS_PER_USE;
    try {
        for (;;) {
            const Endpoint local{"0.0.0.0", number_};
            if (Socket::udp().try_bind(local) && reusable_tcp().try_bind(local)) return;
            if (!draw_again()) return;
        }
    } catch (const Failure&) {
        // Sockets that cannot even be opened fail the punches and the
        // connection attempts too, which report it.
    }
}

Socket LocalPort::start_connect(const std::string& host, std::uint16_t port) {
    draws_left_ = DRAWS_PER_USE;
    for (;;) {
        Socket socket = reusable_tcp();
        if (!socket.try_bind({"0.0.0.0", number_})) {
            if (!draw_again()) throw system_failure(EADDRINUSE);
        } else if (!socket.start_connect(host, port)) {
            if (!draw_again()) throw system_failure(EADDRNOTAVAIL);
        } else {
            return socket;
        }
    }
}

bool LocalPort::draw_again() {
    if (!drawn_ || draws_left_ == 0) return false;
    --draws_left_;
    number_ = random_port();
    return true;
}

}  // namespace zok
