#include "discovery/local_network_discovery.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "net/console.h"
#include "net/failure.h"
#include "net/socket.h"
#include "protocol/wire_json.h"

namespace zok {

namespace {

using namespace std::chrono_literals;

constexpr auto ANNOUNCE_INTERVAL = 5s;
constexpr auto RETRY_PAUSE = 1s;
constexpr auto RECEIVE_TIMEOUT = 1000ms;
constexpr std::size_t MAX_DATAGRAM_SIZE = 1024;
constexpr const char* ANNOUNCE_TYPE = "ZOK_ANNOUNCE";

void print_failure(std::string_view prefix, const std::exception& error) {
    print_line(std::string(prefix) + error.what());
}

std::optional<int> integer_member(const Json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end()) return std::nullopt;
    if (member->is_number_unsigned()) {
        const auto value = member->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(INT_MAX)) return static_cast<int>(value);
    } else if (member->is_number_integer()) {
        const auto value = member->get<std::int64_t>();
        if (value >= INT_MIN && value <= INT_MAX) return static_cast<int>(value);
    }
    return std::nullopt;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

std::string announcement_text(int server_port, const ExternalInfo& external_info) {
    Json announcement;
    announcement["type"] = ANNOUNCE_TYPE;
    announcement["port"] = server_port;
    announcement["external_ip"] = external_info.address.value_or("");
    announcement["external_port"] = external_info.port.value_or(0);
    return to_wire_json(announcement);
}

struct Announcement {
    std::string key;  // "{ip}:{port}", one per peer and search
    std::string peer_ip;
    std::optional<int> peer_port;
    std::optional<std::string> external_ip;
    std::optional<int> external_port;
};

// Reads one datagram; nothing when it is JSON of another type. Throws when it
// is not a JSON object.
std::optional<Announcement> read_announcement(const Datagram& datagram) {
    const Json message = parse_wire_json(
        {reinterpret_cast<const char*>(datagram.data.data()), datagram.data.size()});
    if (!message.is_object()) {
        throw Failure("TypeError",
                      std::string("announcement is not a JSON object but ") + message.type_name());
    }
    const auto type = message.find("type");
    if (type == message.end() || *type != ANNOUNCE_TYPE) return std::nullopt;

    Announcement announcement;
    announcement.peer_ip = datagram.source.ip;
    announcement.peer_port = integer_member(message, "port");
    announcement.external_ip = string_member(message, "external_ip");
    announcement.external_port = integer_member(message, "external_port");
    // A port that is missing or not an integer still makes one peer per address.
    announcement.key = announcement.peer_ip + ":" +
                       (announcement.peer_port ? std::to_string(*announcement.peer_port) : "None");
    return announcement;
}

}  // namespace

struct LocalNetworkDiscovery::Run {
    bool is_stopped() const { return stopped_.load(); }

    // Makes the socket the run's own, so that stop() can close it; nothing
    // when the run was stopped before its thread got this far.
    std::shared_ptr<Socket> open_socket() {
        auto socket = std::make_shared<Socket>(Socket::udp());
        std::lock_guard lock(mutex_);
        if (stopped_.load()) return nullptr;
        socket_ = socket;
        return socket;
    }

    void stop() {
        std::shared_ptr<Socket> socket;
        {
            std::lock_guard lock(mutex_);
            stopped_.store(true);
            socket = socket_;
        }
        wake_.notify_all();
        // Wakes the thread if it waits on the socket; it never uses the
        // descriptor after this.
        if (socket) socket->close();
    }

    // Sleeps, ending early when the run is stopped.
    void pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, duration, [this] { return stopped_.load(); });
    }

  private:
    // Written under mutex_ so that a pause() waiting on the condition cannot
    // miss it; read without the lock by the loops.
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<Socket> socket_;
};

struct LocalNetworkDiscovery::AnnouncingRun : Run {
    AnnouncingRun(std::uint16_t discovery_port, std::string destination_address, int server,
                  ExternalInfo info)
        : port(discovery_port),
          destination(std::move(destination_address)),
          server_port(server),
          external_info(std::move(info)) {}

    const std::uint16_t port;
    const std::string destination;
    const int server_port;
    const ExternalInfo external_info;
};

struct LocalNetworkDiscovery::ListeningRun : Run {
    ListeningRun(std::uint16_t discovery_port, PeerCallback peer_callback)
        : port(discovery_port), callback(std::move(peer_callback)) {}

    const std::uint16_t port;
    const PeerCallback callback;
    // Touched only by the run's own thread.
    std::set<std::string> discovered_peers;
};

LocalNetworkDiscovery::LocalNetworkDiscovery(std::uint16_t port, std::string destination)
    : port_(port), destination_(std::move(destination)) {}

LocalNetworkDiscovery::~LocalNetworkDiscovery() { stop(); }

void LocalNetworkDiscovery::start_broadcast(int server_port, ExternalInfo external_info) {
    auto run =
        std::make_shared<AnnouncingRun>(port_, destination_, server_port, std::move(external_info));
    std::shared_ptr<AnnouncingRun> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(announcing_, run);
    }
    if (previous) previous->stop();
    try {
        std::thread([run] { announce(run); }).detach();
    } catch (const std::system_error& error) {
        print_failure("Broadcast setup error: ", error);
    }
}

void LocalNetworkDiscovery::start_listen(PeerCallback callback) {
    auto run = std::make_shared<ListeningRun>(port_, std::move(callback));
    std::shared_ptr<ListeningRun> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(listening_, run);
    }
    if (previous) previous->stop();
    try {
        std::thread([run] { listen(run); }).detach();
    } catch (const std::system_error& error) {
        print_failure("Listen setup error: ", error);
    }
}

void LocalNetworkDiscovery::stop_broadcast() {
    std::shared_ptr<AnnouncingRun> run;
    {
        std::lock_guard lock(mutex_);
        run = std::exchange(announcing_, nullptr);
    }
    if (run) run->stop();
}

void LocalNetworkDiscovery::stop_listen() {
    std::shared_ptr<ListeningRun> run;
    {
        std::lock_guard lock(mutex_);
        run = std::exchange(listening_, nullptr);
    }
    if (run) run->stop();
}

void LocalNetworkDiscovery::stop() {
    stop_broadcast();
    stop_listen();
}

void LocalNetworkDiscovery::announce(const std::shared_ptr<AnnouncingRun>& run) {
    try {
        std::shared_ptr<Socket> socket;
        std::string announcement;
        try {
            socket = run->open_socket();
            if (!socket) return;
            socket->set_broadcast();
            announcement = announcement_text(run->server_port, run->external_info);
        } catch (const std::exception& error) {
            // A stop that closed the socket during the set-up is no failure.
            if (!run->is_stopped()) print_failure("Broadcast setup error: ", error);
            if (socket) socket->close();
            return;
        }
        const std::string_view bytes = announcement;
        while (!run->is_stopped()) {
            try {
                socket->send_to({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                run->destination, run->port);
                run->pause(ANNOUNCE_INTERVAL);
            } catch (const std::exception& error) {
                if (run->is_stopped()) break;
                print_failure("ブロードキャストエラー: ", error);
                run->pause(RETRY_PAUSE);
            }
        }
        socket->close();
    } catch (...) {
        // Nothing may leave the thread; the only failure left here is being
        // unable to print.
    }
}

void LocalNetworkDiscovery::listen(const std::shared_ptr<ListeningRun>& run) {
    try {
        std::shared_ptr<Socket> socket;
        try {
            socket = run->open_socket();
            if (!socket) return;
            socket->set_reuse_address();
            socket->bind({"0.0.0.0", run->port});
            socket->set_timeout(RECEIVE_TIMEOUT);
        } catch (const std::exception& error) {
            if (!run->is_stopped()) print_failure("Listen setup error: ", error);
            if (socket) socket->close();
            return;
        }
        while (!run->is_stopped()) {
            try {
                Datagram datagram;
                try {
                    datagram = socket->receive_from(MAX_DATAGRAM_SIZE);
                } catch (const Failure& failure) {
                    if (failure.kind() == TIMEOUT_ERROR) continue;
                    throw;
                }
                const std::optional<Announcement> announcement = read_announcement(datagram);
                if (!announcement || !run->discovered_peers.insert(announcement->key).second) {
                    continue;
                }
                if (run->is_stopped()) break;
                if (run->callback) {
                    run->callback(announcement->peer_ip, announcement->peer_port,
                                  announcement->external_ip, announcement->external_port);
                }
            } catch (const std::exception& error) {
                if (!run->is_stopped()) print_failure("受信エラー: ", error);
            } catch (...) {
                if (!run->is_stopped()) print_line("受信エラー: unknown failure");
            }
        }
        socket->close();
    } catch (...) {
        // Nothing may leave the thread; the only failure left here is being
        // unable to print.
    }
}

}  // namespace zok
