#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zok {

struct Datagram;

// The public address and port a server learnt by STUN, each maybe unknown.
struct ExternalInfo {
    std::optional<std::string> address;
    std::optional<int> port;
};

// Told about each newly heard server, on the listening thread. A public
// address or port that the announcement left out arrives as nothing.
using PeerCallback =
    std::function<void(const std::string& peer_ip, int peer_port,
                       std::optional<std::string> external_ip, std::optional<int> external_port)>;

inline constexpr std::uint16_t DISCOVERY_PORT = 9998;

// Announces a server on the LAN by UDP broadcast and listens for such
// announcements. Each side runs on a detached thread of its own and is
// started and stopped independently; no failure reaches the caller, it is
// printed instead.
//
// Every start begins a new run with its own socket and Cancellation. The
// thread of a run holds only that run, never this object, so the object may
// go while its threads are still winding down; once a run is stopped its
// thread sends, receives and reports nothing more.
class LocalNetworkDiscovery {
  public:
    explicit LocalNetworkDiscovery(std::uint16_t port = DISCOVERY_PORT,
                                   std::string destination = "255.255.255.255");
    ~LocalNetworkDiscovery();
    LocalNetworkDiscovery(const LocalNetworkDiscovery&) = delete;
    LocalNetworkDiscovery& operator=(const LocalNetworkDiscovery&) = delete;

    // Stops the current announcing run, then announces server_port every
    // 5 seconds until stopped. Returns at once.
    void start_broadcast(int server_port, ExternalInfo external_info);
    // Stops the current listening run, then begins a new search: each peer
    // heard in a well-formed announcement is reported once through
    // callback, up to 64 peers and 4 from one address. Datagrams over 1024
    // bytes are dropped unread. Returns at once.
    void start_listen(PeerCallback callback);
    void stop_broadcast();
    void stop_listen();
    void stop();

  private:
    struct AnnouncingRun;
    struct ListeningRun;

    static void announce(AnnouncingRun& run);
    static void listen(ListeningRun& run);
    // Reports the datagram's peer if it is a well-formed announcement of a
    // peer new to the search; prints why not when it is a bad one.
    static void take(ListeningRun& run, const Datagram& datagram);

    const std::uint16_t port_;
    const std::string destination_;
    std::mutex mutex_;  // guards the two current runs
    std::shared_ptr<AnnouncingRun> announcing_;
    std::shared_ptr<ListeningRun> listening_;
};

}  // namespace zok
