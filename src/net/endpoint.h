#pragma once

#include <cstdint>
#include <string>

#include <netinet/in.h>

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

sockaddr_in to_sockaddr(const Endpoint& endpoint);
Endpoint from_sockaddr(const sockaddr_in& address);

}  // namespace zok
