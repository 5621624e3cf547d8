#include "support/loopback.h"

#include <cerrno>
#include <thread>

#include "net/console.h"
#include "net/failure.h"

namespace zok::test {

LoopbackPair make_loopback_pair() {
    Socket listener = Socket::tcp();
    listener.bind({"127.0.0.1", 0});
    listener.listen(1);
    LoopbackPair pair;
    pair.client = Socket::tcp();
    pair.client.connect("127.0.0.1", listener.local_endpoint().port);
    Accepted accepted = listener.accept();
    pair.server = std::move(accepted.socket);
    pair.client_address = accepted.peer;
    return pair;
}

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::uint16_t free_port() {
    Socket probe = Socket::tcp();
    probe.bind({"127.0.0.1", 0});
    return probe.local_endpoint().port;
}

std::uint16_t free_udp_port() {
    Socket probe = Socket::udp();
    probe.bind({"0.0.0.0", 0});
    return probe.local_endpoint().port;
}

std::uint16_t free_tcp_and_udp_port() {
    for (int attempt = 0;; ++attempt) {
        Socket tcp = Socket::tcp();
        tcp.bind({"0.0.0.0", 0});
        const std::uint16_t port = tcp.local_endpoint().port;
        if (Socket::udp().try_bind({"0.0.0.0", port})) return port;
        if (attempt == 20) throw system_failure(EADDRINUSE);
    }
}

struct ConsoleCapture::Shared {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

ConsoleCapture::ConsoleCapture() : shared_(std::make_shared<Shared>()) {
    set_print_sink([shared = shared_](const std::string& line) {
        std::lock_guard lock(shared->mutex);
        shared->lines.push_back(line);
    });
}

ConsoleCapture::~ConsoleCapture() { set_print_sink({}); }

std::vector<std::string> ConsoleCapture::lines() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
}

std::function<void(const std::string&)> LogCollector::sink() {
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
