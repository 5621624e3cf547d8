/*
 * Gives tests their local sockets, port numbers, polling and captured output. The port functions
 * differ only in the bind probe they hand to pick_port, which draws from the range test_ports
 * chose. SilentPort keeps its probing sockets, while the free_* functions only report a number.
 * ConsoleCapture and LogCollector gather lines under a mutex in state they share with the
 * callbacks they hand out.
 */
#include "support/loopback.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <thread>

#include "base/console.h"
#include "base/failure.h"
#include "client/local_port.h"

namespace zok::test {
namespace {

struct PortRange {
    std::uint16_t first;
    std::uint16_t last;
};

// The ports the system hands to sockets that bind port 0 or connect
// unbound.
PortRange ephemeral_ports() {
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    int last = 0;
    // A missing, reversed or out-of-range entry falls through to the fixed range below.
    if (file >> first >> last && 0 < first && first <= last && last <= 65535) {
        return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
    }
    return {49152, 65535};
}

// Where a test picks its ports: outside the ephemeral ones and the ones a
// client draws for itself. A port probed free among those is soon taken
// again by the many connections parallel tests make, and a test that binds
// it a moment later fails.
PortRange test_ports() {
    const PortRange ephemeral = ephemeral_ports();
    // The range above the ephemeral ports is used only if enough remains there. With 32768 to
    // 60999 it starts at 61000, or higher if LocalPort::MAX is larger; with the fallback 49152 to
    // 65535 it lies below instead, ending at 49151 or lower.
    if (ephemeral.last <= 64000) {
        return {static_cast<std::uint16_t>(std::max<int>(ephemeral.last, LocalPort::MAX) + 1),
                65535};
    }
    return {1024, static_cast<std::uint16_t>(std::min<int>(ephemeral.first, LocalPort::MIN) - 1)};
}

// A port of test_ports() for which `is_free` holds.
std::uint16_t pick_port(const std::function<bool(std::uint16_t)>& is_free) {
    static const PortRange range = test_ports();
    // One generator per thread needs no lock, and its random seed keeps parallel test processes
    // from drawing the same sequence.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> draw(range.first, range.last);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(draw(random));
        if (is_free(port)) return port;
    }
    throw system_failure(EADDRINUSE);
}

}  // namespace

LoopbackPair make_loopback_pair() {
    Socket listener = Socket::tcp();
    listener.bind({"127.0.0.1", 0});
    listener.listen(1);
    LoopbackPair pair;
    pair.client = Socket::tcp();
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // through the listen queue.
    pair.client.connect("127.0.0.1", listener.local_endpoint().port);
    Accepted accepted = listener.accept();
    pair.server = std::move(accepted.socket);
    pair.client_address = accepted.peer;
    return pair;
}

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        // Asks once more after the deadline, so a condition that came true during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= end) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::uint16_t free_port() {
    return pick_port([](std::uint16_t port) {
        return Socket::tcp().try_bind({"127.0.0.1", port});
    });
}

std::uint16_t free_udp_port() {
    return pick_port([](std::uint16_t port) { return Socket::udp().try_bind({"0.0.0.0", port}); });
}

std::uint16_t free_tcp_and_udp_port() {
    return pick_port([](std::uint16_t port) {
        // Both temporaries live until the end of the full expression, so the TCP bind is still
        // held while UDP is tried.
        return Socket::tcp().try_bind({"0.0.0.0", port}) &&
               Socket::udp().try_bind({"0.0.0.0", port});
    });
}

bool read_http_head(Socket& connection) {
    std::string head;
    std::array<std::uint8_t, 1024> buffer{};
    // Searches everything received so far, so a blank line split across two reads is found. Bytes
    // after it in the same chunk are consumed too.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::size_t count = connection.receive_some(buffer);
        if (count == 0) return false;
        head.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return true;
}

SilentPort::SilentPort() {
    port_ = pick_port([this](std::uint16_t port) {
        Socket tcp = Socket::tcp();
        Socket udp = Socket::udp();
        // Sockets become members only once both binds succeed; otherwise the locals are dropped
        // and another port is drawn.
        if (!tcp.try_bind({"0.0.0.0", port}) || !udp.try_bind({"0.0.0.0", port})) return false;
        tcp_ = std::move(tcp);
        udp_ = std::move(udp);
        return true;
    });
}

struct ConsoleCapture::Shared {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

ConsoleCapture::ConsoleCapture() : shared_(std::make_shared<Shared>()) {
    // The sink owns a share of the state, so a line printed while the capture is being destroyed
    // still has somewhere to go.
    set_print_sink([shared = shared_](const std::string& line) {
        std::lock_guard lock(shared->mutex);
        shared->lines.push_back(line);
    });
}

// Installs an empty sink, not the previous one, so captures must not be nested.
ConsoleCapture::~ConsoleCapture() { set_print_sink({}); }

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
}

std::function<void(const std::string&)> LogCollector::sink() {
    // The callback co-owns the lines and may outlive the collector.
    return [shared = shared_](const std::string& line) {
        std::lock_guard lock(shared->mutex);
        shared->lines.push_back(line);
    };
}

std::vector<std::string> LogCollector::lines() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
}

}  // namespace zok::test
