#pragma once

#include <optional>
#include <ostream>
#include <vector>

#include "net/endpoint.h"
#include "net/socket.h"

namespace zok {

// Shows endpoints as "ip:port" in test messages.
void PrintTo(const Endpoint& endpoint, std::ostream* out);

}  // namespace zok

namespace zok::test {

// How many descriptors (on Windows: handles) this process holds open.
int open_descriptor_count();

#ifndef _WIN32
// The descriptors this process holds open.
std::vector<int> open_descriptors();

// The descriptor of this process's IPv4 socket of the type (SOCK_STREAM or
// SOCK_DGRAM) bound to local and, when given, connected to peer; -1 if none.
// Lets tests inspect a Socket's descriptor without the class handing it out.
int find_socket_descriptor(const Endpoint& local, int type,
                           const std::optional<Endpoint>& peer = std::nullopt);
#endif

// A listener on 127.0.0.1 whose accept queue is full: the system drops the
// SYN of any further connection, which then stays in progress until its
// time-out (or until it is closed).
class StalledListener {
  public:
    StalledListener();
    std::uint16_t port() const { return port_; }

  private:
    Socket listener_;
    std::vector<Socket> queued_;
    std::uint16_t port_ = 0;
};

}  // namespace zok::test
