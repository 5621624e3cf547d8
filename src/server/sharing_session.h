#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nat/stun_client.h"
#include "net/cancellation.h"
#include "net/endpoint.h"
#include "server/ngrok_tunnel.h"
#include "server/p2p_server.h"

namespace zok {

class LocalNetworkDiscovery;

// What sharing a folder is told by the form.
struct SharingSettings {
    std::filesystem::path folder;
    std::string password;
    std::uint16_t port = 0;
    bool use_password = true;
    bool use_ipban = true;
    bool use_discovery = true;
};

// The outside addresses sharing reaches; tests point them at loopback.
struct SharingSeams {
    std::vector<StunServer> stun_servers = StunClient::STUN_SERVERS;
    // Only used to learn which local address the system would send from.
    Endpoint local_ip_probe{"8.8.8.8", 80};
    TunnelAgentSettings tunnel_agent{};
};

// What a sharing session tells whoever shows it, in the order it happens.
// The first line comes on the thread that starts the session and the line of
// stop() on the thread that stops it; the rest of the session's own reports
// on its worker thread; the server's log lines on any of the server's threads.
class SharingEvents {
  public:
    virtual ~SharingEvents() = default;

    virtual void log_line(const std::string& message) = 0;
    // The public address STUN gave, or nothing when the lookup failed.
    virtual void external_address(const std::optional<MappedAddress>& address) = 0;
    // "{address}:{port}" of this machine as the system would send from it.
    virtual void local_address(const std::string& address) = 0;
    // How start-up went; `tunnel` holds the tunnel's public address when
    // serving and is empty otherwise; `advice` says, when it is not serving,
    // what its user can do about it (it was logged just before).
    virtual void outcome(StartupOutcome outcome, const PublicAddress& tunnel,
                         const std::string& advice) = 0;

  protected:
    SharingEvents() = default;
    SharingEvents(const SharingEvents&) = default;
    SharingEvents& operator=(const SharingEvents&) = default;
};

// The local address the system would send to the probe address from;
// "127.0.0.1" when that cannot be found out. Nothing is sent.
std::string get_local_ip(const Endpoint& probe);

// Shares a folder, as "サーバー開始" starts it and "サーバー停止" ends it: the
// STUN lookup, the local address, the LAN announcements and the server with
// its tunnel, all on a worker thread of the session's own; the caller never
// waits on the network.
//
// stop() may come at any stage. Once it has returned the session reports
// nothing more of its own (no address, no outcome, no line but stop()'s) and
// has let go of its ports: the lookup's socket is closed, the server no
// longer listens, and no announcer is left. The server's log lines of work
// still winding down (connections being served, a start-up that was waiting
// for the tunnel agent) may still follow, as the log is meant to show them.
class SharingSession : public std::enable_shared_from_this<SharingSession> {
  public:
    // Logs "[STUN] 外部アドレスを取得中..." and starts the worker thread.
    static std::shared_ptr<SharingSession> start(SharingSettings settings,
                                                 std::shared_ptr<SharingEvents> events,
                                                 std::shared_ptr<LocalNetworkDiscovery> discovery,
                                                 SharingSeams seams = {});

    SharingSession(SharingSettings settings, std::shared_ptr<SharingEvents> events,
                   std::shared_ptr<LocalNetworkDiscovery> discovery, SharingSeams seams);
    SharingSession(const SharingSession&) = delete;
    SharingSession& operator=(const SharingSession&) = delete;

    // Ends whatever has started and logs "サーバー停止"; later calls do
    // nothing. Any thread, from within an event of this session too.
    void stop();

    // The server it runs, made before the worker starts.
    const std::shared_ptr<P2PServer>& server() const { return server_; }

  private:
    // The worker thread's body: shares, reporting a failure that ends it.
    void run();
    void share();
    // Hands one report of the session's own to `report` unless stop() has
    // come; true when it was handed on.
    template <typename Report>
    bool report(Report&& make_report);
    void report_outcome(StartupOutcome outcome, const std::string& advice);

    const SharingSettings settings_;
    const SharingSeams seams_;
    const std::shared_ptr<SharingEvents> events_;
    const std::shared_ptr<LocalNetworkDiscovery> discovery_;
    const std::shared_ptr<P2PServer> server_;
    // Cancelled by stop(), under report_mutex_: it ends the STUN lookup,
    // and no report of the session's own is made once it is.
    Cancellation stopping_;

    // Held while a report is made and while stop() cancels, so that no
    // report follows stop(). Recursive: stop() must wait out a report under
    // way on another thread, yet may be called from within one of the
    // session's own events, on the thread that holds the lock.
    std::recursive_mutex report_mutex_;
    bool announcing_ = false;
    std::atomic<bool> outcome_reported_{false};
};

}  // namespace zok
