#pragma once

#include <chrono>
#include <string>

#include "client/local_port.h"
#include "net/socket.h"

namespace zok {

// A connection attempt that runs alongside the punch burst on the caller's
// thread: begun at the burst's first pause without waiting, looked at during
// every pause after it, and given up silently when it fails or its time-out
// passes. Its socket is closed with it unless taken.
class EarlyConnection {
  public:
    EarlyConnection(LocalPort& local_port, std::string host, int port,
                    std::chrono::milliseconds timeout);

    // A pause of the burst: waits up to `wait` for the connection, beginning
    // it at the first call, and returns true as soon as it is made. Without
    // a connection it lasts the whole `wait`.
    bool pause(std::chrono::milliseconds wait);

    bool connected() const { return state_ == State::connected; }

    // The connected socket, with the time-out in force.
    Socket take();

  private:
    enum class State { not_begun, connecting, connected, given_up };
    using Clock = std::chrono::steady_clock;

    void begin();
    // Waits for the connection until `until` at the latest.
    void watch(Clock::time_point until);
    void give_up();

    LocalPort& local_port_;
    std::string host_;
    int port_;
    std::chrono::milliseconds timeout_;
    State state_ = State::not_begun;
    Clock::time_point deadline_;
    Socket socket_;
};

}  // namespace zok
