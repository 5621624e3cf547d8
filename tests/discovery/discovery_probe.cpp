// Runs one side of LAN discovery with its real defaults, for tests that put
// each side in a network namespace of its own.
//
//   discovery_probe announce SERVER_PORT EXTERNAL_IP EXTERNAL_PORT SECONDS
//   discovery_probe listen SECONDS
//
// The listener prints "peer IP PORT EXTERNAL_IP EXTERNAL_PORT" for the first
// peer it hears and exits 0, or exits 1 when it heard none in time.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/console.h"
#include "discovery/local_network_discovery.h"

namespace {

int announce(int server_port, std::string external_ip, int external_port, int seconds) {
    zok::LocalNetworkDiscovery discovery;
    discovery.start_broadcast(server_port, {std::move(external_ip), external_port});
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    discovery.stop();
    return 0;
}

int listen(int seconds) {
    // Shared with the listening thread, which may outlive this call.
    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::string> first;
    };
    const auto heard = std::make_shared<Heard>();
    zok::LocalNetworkDiscovery discovery;
    discovery.start_listen([heard](const std::string& ip, int port,
                                   std::optional<std::string> external_ip,
                                   std::optional<int> external_port) {
        const auto number = [](std::optional<int> value) {
            return value ? std::to_string(*value) : std::string("-");
        };
        std::lock_guard lock(heard->mutex);
        if (heard->first) return;
        heard->first = "peer " + ip + " " + std::to_string(port) + " " + external_ip.value_or("-") +
                       " " + number(external_port);
        heard->changed.notify_all();
    });
    std::optional<std::string> first;
    {
        std::unique_lock lock(heard->mutex);
        heard->changed.wait_for(lock, std::chrono::seconds(seconds),
                                [&] { return heard->first.has_value(); });
        first = heard->first;
    }
    discovery.stop();
    if (!first) return 1;
    zok::print_line(*first);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "announce" && argc == 6) {
        return announce(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (mode == "listen" && argc == 3) return listen(std::atoi(argv[2]));
    zok::print_line(
        "usage: discovery_probe announce SERVER_PORT EXTERNAL_IP EXTERNAL_PORT SECONDS"
        " | listen SECONDS");
    return 2;
}
