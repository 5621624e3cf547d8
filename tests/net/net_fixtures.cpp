/*
 * Lets socket tests look at the process from outside the Socket class and builds a listener that
 * no longer takes connections. Descriptors come from the process's own list in /proc, and a socket
 * is then found among them by asking the system for its type and its two addresses. On Windows
 * there is only a count of handles.
 */
#include "net_fixtures.h"

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "base/failure.h"

namespace zok {

void PrintTo(const Endpoint& endpoint, std::ostream* out) {
    *out << endpoint.ip << ':' << endpoint.port;
}

}  // namespace zok

namespace zok::test {

#ifdef _WIN32
// Every kernel handle counts, sockets among them.
int open_descriptor_count() {
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return static_cast<int>(count);
}
#else
// The list includes the descriptor that reading the directory opens for itself. It is in every
// count alike, so differences between two counts stay exact.
std::vector<int> open_descriptors() {
    std::vector<int> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string name = entry.path().filename().string();
        int descriptor = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), descriptor).ec == std::errc{}) {
            descriptors.push_back(descriptor);
        }
    }
    return descriptors;
}

namespace {

std::optional<Endpoint> address_of(int descriptor, bool peer) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    const int result =
        peer ? ::getpeername(descriptor, raw, &size) : ::getsockname(descriptor, raw, &size);
    // An unconnected socket has no peer and ends here too, as does one that is not IPv4.
    if (result != 0 || address.sin_family != AF_INET) return std::nullopt;
    return from_sockaddr(address);
}

}  // namespace

int open_descriptor_count() { return static_cast<int>(open_descriptors().size()); }

int find_socket_descriptor(const Endpoint& local, int type, const std::optional<Endpoint>& peer) {
    for (const int descriptor : open_descriptors()) {
        int found_type = 0;
        socklen_t size = sizeof found_type;
        if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &found_type, &size) != 0 ||
            found_type != type) {
            continue;
        }
        if (address_of(descriptor, false) != local) continue;
        // Without a peer given, this takes only an unconnected socket. That tells a listener from
        // the connections it accepted, which share its local address.
        if (address_of(descriptor, true) != peer) continue;
        return descriptor;
    }
    return -1;
}

#endif

StalledListener::StalledListener() : listener_(Socket::tcp()) {
    listener_.bind({"127.0.0.1", 0});
    listener_.listen(0);
    port_ = listener_.local_endpoint().port;
    // Fill the queue until a connection no longer completes; a queue of
    // length 0 still takes one, and the system may round it up.
    for (int attempt = 0; attempt < 16; ++attempt) {
        Socket client = Socket::tcp();
        client.set_timeout(std::chrono::milliseconds(300));
        try {
            client.connect("127.0.0.1", port_);
        } catch (const Failure& failure) {
            if (failure.kind() == TIMEOUT_ERROR) return;
            throw;
        }
        // Kept open, because a client that closed could give its place in the queue back.
        queued_.push_back(std::move(client));
    }
    ADD_FAILURE() << "the accept queue of a listener with backlog 0 never filled";
}

}  // namespace zok::test
