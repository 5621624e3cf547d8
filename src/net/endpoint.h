#pragma once

#include <cstdint>
#include <string>

#include "net/socket_system.h"

namespace zok {

// An IPv4 address as dotted text and a port.
struct Endpoint {
    std::string ip;
    std::uint16_t port = 0;

    bool operator==(const Endpoint&) const = default;
};

// Looks the host up as the system does (dotted text or a name) and returns
// its first IPv4 address. Throws Failure of kind GAI_ERROR when it has none.
Endpoint resolve(const std::string& host, std::uint16_t port);

// A port number as sockets take it; one beyond 0-65535 throws OverflowError
// with the text given.
std::uint16_t checked_port(int port, const std::string& text);

sockaddr_in to_sockaddr(const Endpoint& endpoint);
Endpoint from_sockaddr(const sockaddr_in& address);

}  // namespace zok
