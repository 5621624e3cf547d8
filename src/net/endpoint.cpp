/*
 * Turns hosts and ports into IPv4 endpoints and converts these to and from socket addresses.
 * Dotted text skips the resolver; a name goes through it, and its first result comes back as
 * dotted text. Ports are in host byte order in an Endpoint and in network order in a sockaddr_in,
 * so both conversions translate them.
 */
#include "net/endpoint.h"

#include <cstring>
#include <memory>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include "base/failure.h"

namespace zok {

namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

Endpoint resolve(const std::string& host, std::uint16_t port) {
    in_addr numeric{};
    if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        return Endpoint{host, port};
    }
    socket_system::start();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // Owns the list before the check below, so a throw frees it too; unique_ptr does not call its
    // deleter for null.
    std::unique_ptr<addrinfo, AddrinfoDeleter> owner(found);
    if (result != 0 || found == nullptr) {
        throw Failure(GAI_ERROR, "[Errno " + std::to_string(result) + "] " + gai_strerror(result));
    }
    sockaddr_in address{};
    // The AF_INET hint makes the result a sockaddr_in. The look-up named no service, so the port
    // is filled in afterwards.
    std::memcpy(&address, found->ai_addr, sizeof address);
    address.sin_port = htons(port);
    return from_sockaddr(address);
}

std::uint16_t checked_port(int port, const std::string& text) {
    if (port < 0 || port > 65535) throw Failure(OVERFLOW_ERROR, text);
    return static_cast<std::uint16_t>(port);
}

sockaddr_in to_sockaddr(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    // An empty address means every local interface.
    const std::string& ip = endpoint.ip.empty() ? std::string("0.0.0.0") : endpoint.ip;
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        throw Failure(GAI_ERROR, "illegal IP address string: " + ip);
    }
    return address;
}

Endpoint from_sockaddr(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return Endpoint{text, ntohs(address.sin_port)};
}

}  // namespace zok
