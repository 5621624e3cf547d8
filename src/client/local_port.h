#pragma once

#include <cstdint>
#include <string>

#include "net/socket.h"

namespace zok {

// The local port a client's punches and connections leave from: the one the
// caller gave, or one drawn from MIN to MAX. A drawn port that cannot be used
// (another socket holds it) is simply drawn again; a given one is kept, and
// its failures are the caller's.
class LocalPort {
  public:
    static constexpr std::uint16_t MIN = 10000;
    static constexpr std::uint16_t MAX = 60000;

    // 0 draws one.
    explicit LocalPort(std::uint16_t given);

    std::uint16_t number() const { return number_; }

    // Draws again while the port cannot be bound for UDP or TCP right now,
    // so that the punches and the connections can leave from it.
    void make_usable();

    // A TCP socket bound to the port with address reuse (a connection of
    // ours in TIME_WAIT does not block it), connecting to host:port. The
    // connection is only begun: see Socket::start_connect.
    Socket start_connect(const std::string& host, std::uint16_t port);

  private:
    // False for a given port, or when the draws are used up.
    bool draw_again();

    bool drawn_;
    std::uint16_t number_;
    int draws_left_ = 0;
};

}  // namespace zok
