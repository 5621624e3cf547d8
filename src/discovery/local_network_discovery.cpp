#include "discovery/local_network_discovery.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/background_thread.h"
#include "base/console.h"
#include "base/failure.h"
#include "base/rate_limit.h"
#include "discovery/announcement.h"
#include "net/cancellation.h"
#include "net/socket.h"
#include "protocol/wire_json.h"

namespace zok {

namespace {

using namespace std::chrono_literals;

constexpr auto ANNOUNCE_INTERVAL = 5s;
constexpr auto RETRY_PAUSE = 1s;
constexpr auto RECEIVE_WAIT = 1000ms;
constexpr std::size_t MAX_DATAGRAM_SIZE = 1024;
// A search reports at most this many peers, so a flood of made-up
// announcements cannot fill the peer list.
constexpr std::size_t MAX_PEERS_PER_SEARCH = 64;
// Nor can one machine crowd out the others: a search reports at most this
// many peers announced from one address.
constexpr std::size_t MAX_PEERS_PER_ADDRESS = 4;

constexpr std::string_view BROADCAST_SETUP_ERROR = "Broadcast setup error: ";
constexpr std::string_view LISTEN_SETUP_ERROR = "Listen setup error: ";

void print_failure(std::string_view prefix, const std::exception& error) {
    print_line(std::string(prefix) + report_of(error).text);
}

// Makes `run` (none to stop) the current one, then stops the run it replaced.
template <typename Run>
void replace_run(std::mutex& mutex, std::shared_ptr<Run>& current, std::shared_ptr<Run> run) {
    std::shared_ptr<Run> previous;
    {
        std::lock_guard lock(mutex);
        previous = std::exchange(current, std::move(run));
    }
    if (previous) previous->stopping.cancel();
}

// Makes `run` the current one in place of the one it stops, and runs body on
// it on a thread of its own, named by a literal; a thread that cannot start
// is printed.
template <typename Run>
void start_run(std::mutex& mutex, std::shared_ptr<Run>& current, std::shared_ptr<Run> run,
               std::string_view thread_name, std::string_view setup_error, void (*body)(Run&)) {
    replace_run(mutex, current, run);
    try {
        start_background_thread(thread_name, std::move(run), body);
    } catch (const std::system_error& error) {
        print_failure(setup_error, error);
    }
}

std::string announcement_text(int server_port, const ExternalInfo& external_info) {
    Json announcement;
    announcement["type"] = ANNOUNCE_TYPE;
    announcement["port"] = server_port;
    announcement["external_ip"] = external_info.address.value_or("");
    announcement["external_port"] = external_info.port.value_or(0);
    return to_wire_json(announcement);
}

}  // namespace

struct LocalNetworkDiscovery::AnnouncingRun {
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
    // Cancelled to stop the run: that closes its socket and ends its pause.
    Cancellation stopping;
};

struct LocalNetworkDiscovery::ListeningRun {
    // The peers a search reported from one address.
    struct AddressPeers {
        std::size_t count = 0;
        bool told_full = false;
    };

    ListeningRun(std::uint16_t discovery_port, PeerCallback peer_callback)
        : port(discovery_port), callback(std::move(peer_callback)) {}

    const std::uint16_t port;
    const PeerCallback callback;
    // Cancelled to stop the run: that closes its socket.
    Cancellation stopping;
    // Touched only by the run's own thread.
    std::set<std::string> discovered_peers;          // "{ip}:{port}"
    std::map<std::string, AddressPeers> peers_from;  // by source address
    bool told_peers_full = false;
    // Anyone on the LAN can send datagrams as fast as they like: lines about
    // bad ones are printed at most once a second.
    LogThrottle malformed_lines;
    LogThrottle unreadable_lines;
    // A failed receive too: on some systems a datagram can provoke one.
    LogThrottle receive_failures;
};

LocalNetworkDiscovery::LocalNetworkDiscovery(std::uint16_t port, std::string destination)
    : port_(port), destination_(std::move(destination)) {}

LocalNetworkDiscovery::~LocalNetworkDiscovery() { stop(); }

void LocalNetworkDiscovery::start_broadcast(int server_port, ExternalInfo external_info) {
    start_run(
        mutex_, announcing_,
        std::make_shared<AnnouncingRun>(port_, destination_, server_port, std::move(external_info)),
        "Broadcast", BROADCAST_SETUP_ERROR, &announce);
}

void LocalNetworkDiscovery::start_listen(PeerCallback callback) {
    start_run(mutex_, listening_, std::make_shared<ListeningRun>(port_, std::move(callback)),
              "Listen", LISTEN_SETUP_ERROR, &listen);
}

void LocalNetworkDiscovery::stop_broadcast() { replace_run(mutex_, announcing_, {}); }

void LocalNetworkDiscovery::stop_listen() { replace_run(mutex_, listening_, {}); }

void LocalNetworkDiscovery::stop() {
    stop_broadcast();
    stop_listen();
}

void LocalNetworkDiscovery::announce(AnnouncingRun& run) {
    const auto failed_setup = [&run](const std::exception& error) {
        // A stop that closed the socket during the set-up is no failure.
        if (!run.stopping.cancelled()) print_failure(BROADCAST_SETUP_ERROR, error);
    };
    Socket socket;
    std::string announcement;
    try {
        socket = Socket::udp();
    } catch (const std::exception& error) {
        return failed_setup(error);
    }
    const Cancellation::Watch closes_socket(&run.stopping, socket);
    try {
        socket.set_broadcast();
        announcement = announcement_text(run.server_port, run.external_info);
    } catch (const std::exception& error) {
        return failed_setup(error);
    }
    while (!run.stopping.cancelled()) {
        try {
            socket.send_to(as_bytes(announcement), run.destination, run.port);
            run.stopping.wait_for(ANNOUNCE_INTERVAL);
        } catch (const std::exception& error) {
            if (run.stopping.cancelled()) break;
            print_failure("ブロードキャストエラー: ", error);
            run.stopping.wait_for(RETRY_PAUSE);
        }
    }
}

void LocalNetworkDiscovery::take(ListeningRun& run, const Datagram& datagram) {
    const DatagramReading reading = read_announcement(datagram.data, datagram.source.ip);
    if (const auto* unreadable = std::get_if<UnreadableDatagram>(&reading)) {
        if (const auto held_back = run.unreadable_lines.pass()) {
            print_line(counting_held_back("受信エラー: " + unreadable->error, *held_back));
        }
        return;
    }
    if (const auto* malformed = std::get_if<MalformedAnnouncement>(&reading)) {
        // The reason names the value, never quotes it: peer text stays off the console.
        if (const auto held_back = run.malformed_lines.pass()) {
            print_line(counting_held_back(
                "不正な告知を無視: " + datagram.source.ip + ": " + malformed->reason, *held_back));
        }
        return;
    }
    const auto* announcement = std::get_if<Announcement>(&reading);
    if (announcement == nullptr) return;
    const std::string key = announcement->peer_ip + ":" + std::to_string(announcement->peer_port);
    if (run.discovered_peers.contains(key)) return;
    if (run.discovered_peers.size() >= MAX_PEERS_PER_SEARCH) {
        if (!std::exchange(run.told_peers_full, true)) {
            print_line("ピアが" + std::to_string(MAX_PEERS_PER_SEARCH) +
                       "件に達したため、この検索では新しいピアを無視します");
        }
        return;
    }
    // Every address here has a reported peer, so the table and the lines
    // about full addresses stay within the peers a search keeps.
    ListeningRun::AddressPeers& from_address = run.peers_from[announcement->peer_ip];
    if (from_address.count >= MAX_PEERS_PER_ADDRESS) {
        if (!std::exchange(from_address.told_full, true)) {
            print_line(announcement->peer_ip + "からのピアが" +
                       std::to_string(MAX_PEERS_PER_ADDRESS) +
                       "件に達したため、この検索ではこのアドレスからの新しいピアを無視します");
        }
        return;
    }
    ++from_address.count;
    run.discovered_peers.insert(key);
    if (run.stopping.cancelled()) return;
    if (run.callback) {
        run.callback(announcement->peer_ip, announcement->peer_port, announcement->external_ip,
                     announcement->external_port);
    }
}

void LocalNetworkDiscovery::listen(ListeningRun& run) {
    const auto failed_setup = [&run](const std::exception& error) {
        if (!run.stopping.cancelled()) print_failure(LISTEN_SETUP_ERROR, error);
    };
    Socket socket;
    try {
        socket = Socket::udp();
    } catch (const std::exception& error) {
        return failed_setup(error);
    }
    const Cancellation::Watch closes_socket(&run.stopping, socket);
    try {
        socket.set_reuse_address();
        socket.bind({"0.0.0.0", run.port});
    } catch (const std::exception& error) {
        return failed_setup(error);
    }
    const auto failed_receive = [&run](const std::string& text) {
        if (const auto held_back = run.receive_failures.pass()) {
            print_line(counting_held_back("受信エラー: " + text, *held_back));
        }
    };
    while (!run.stopping.cancelled()) {
        try {
            const std::optional<Datagram> datagram =
                socket.receive_from_within(MAX_DATAGRAM_SIZE, RECEIVE_WAIT);
            // Cut short, it is not what was sent; anyone can send such
            // datagrams as fast as they like, so they go without a word.
            if (datagram && !datagram->truncated) take(run, *datagram);
        } catch (const std::exception& error) {
            if (!run.stopping.cancelled()) failed_receive(report_of(error).text);
        } catch (...) {
            if (!run.stopping.cancelled()) failed_receive("unknown failure");
        }
    }
}

}  // namespace zok
