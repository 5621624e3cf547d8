#include "support/loopback.h"

#include <thread>

#include "net/console.h"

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
