#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/p2p_client.h"
#include "net/cancellation.h"

namespace zok {

// The connection fields as they stood when a command was given; every
// request of the command gets a client of its own built from them.
struct ClientSettings {
    std::string host;
    int port = 0;
    std::string password;
    bool use_password = false;
    // The local port of each client; 0, or no function, lets the client draw
    // one.
    std::function<std::uint16_t()> local_port{};
    ClientLimits limits{};

    // A client for one request, stopped by `cancellation`.
    P2PClient client(Cancellation& cancellation) const;
};

}  // namespace zok
