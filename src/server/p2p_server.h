#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/cancellation.h"
#include "net/endpoint.h"
#include "net/socket.h"
#include "protocol/crypto.h"
#include "protocol/wire_json.h"
#include "server/connection_slots.h"
#include "server/failure_lines.h"
#include "server/guess_delay.h"
#include "server/key_pool.h"
#include "server/ngrok_tunnel.h"

namespace zok {

enum class StartupOutcome { serving, tunnel_failed, failed };

// Receives every log line; called from any of the server's threads.
using LogCallback = std::function<void(const std::string&)>;

// A request is a small JSON object (a command, a token and a name): anything
// longer is refused unread; its nesting and its values are bounded, so that
// reading one costs a small multiple of its length; and a caller that does
// not deliver its request in time is dropped.
inline constexpr std::uint64_t MAX_REQUEST_LENGTH = 64 * 1024;
inline constexpr JsonLimits REQUEST_JSON_LIMITS{.max_nesting = 8, .max_values = 64};
inline constexpr std::chrono::seconds REQUEST_DEADLINE{30};

// Failed password checks from one address before it is blocked.
inline constexpr int MAX_FAILED_ATTEMPTS = 3;

// How long and how many connections callers may hold, so that none can pin
// the server's threads and descriptors.
struct ConnectionLimits {
    // A connection whose sending makes no progress this long is ended. It
    // bounds every wait on the connection, receiving included.
    std::chrono::milliseconds send_stall_limit{std::chrono::seconds(30)};
    // The whole request must have arrived this long after the connection.
    std::chrono::milliseconds request_deadline{REQUEST_DEADLINE};
    // A connection that has sent nothing this long after it came is closed,
    // however many places are free.
    std::chrono::milliseconds first_byte_deadline{std::chrono::seconds(10)};
    // Connections served at once. A connection beyond these makes room by
    // closing one that has not sent its whole request (see ConnectionSlots);
    // when none can make room, it is closed unread.
    std::size_t max_connections = 64;
    // Connections from 127.0.0.1, where every tunnelled caller comes from,
    // count only against max_connections.
    std::size_t max_connections_per_address = 16;
};

// Shares one folder: answers listing and download requests, one per
// connection, with an optional password and blocking of addresses that keep
// failing it (but for TUNNEL_ADDRESS, whose wrong tokens are answered late
// instead, see GuessDelay); answers punch datagrams on the same port number;
// serves only once the tunnel agent reports its public address. Always made
// by std::make_shared, since every thread it starts holds on to it.
class P2PServer : public std::enable_shared_from_this<P2PServer> {
  public:
    // Called once per start, on the thread that runs start().
    using OutcomeCallback = std::function<void(StartupOutcome)>;

    P2PServer(std::filesystem::path folder, std::string password, std::uint16_t port,
              bool use_password, bool use_ipban, LogCallback log_callback,
              TunnelAgentSettings agent = {}, PayloadMode mode = default_payload_mode(),
              ConnectionLimits limits = {});

    P2PServer(const P2PServer&) = delete;
    P2PServer& operator=(const P2PServer&) = delete;

    const std::filesystem::path folder;
    const std::string password;
    const std::optional<std::string> password_hash;
    const std::uint16_t port;
    const bool use_password;
    const bool use_ipban;

    // Starts up, reports how that went, then accepts connections until
    // stop(). Returns early when start-up fails or stop() comes first; a
    // server is started at most once. Never throws.
    void start(OutcomeCallback on_outcome = {});
    // Ends the tunnel agent, the accept loop, the punch responder and every
    // connection being served, downloads under way included. Any thread,
    // any time.
    void stop();

    static void send_response(Socket& client_socket, const Json& response);

    // Serves one connection and always closes it. Never throws.
    void handle_client(Socket client_socket, Endpoint client_address);
    void handle_list(Socket& client_socket, const std::string& client_ip);
    void handle_download(Socket& client_socket, const std::string& client_ip, const Json& filename);

    // Answers punch datagrams on the server's port until the server stops.
    void udp_listener();

    bool start_ngrok_tunnel();
    void stop_ngrok_tunnel();
    std::string ngrok_host() const;
    std::string ngrok_port() const;
    // What its user can do about a start-up that did not end serving, in a
    // sentence. For the outcome callback, on the thread that runs start().
    const std::string& startup_advice() const { return startup_advice_; }

    bool is_running() const;
    bool is_blocked(const std::string& ip) const;
    // The blocked addresses, in order.
    std::vector<std::string> blocked_addresses() const;
    // Lets a blocked address in again, its failed checks forgotten, and logs
    // "[情報] ブロック解除: {ip}". Nothing for an address not blocked.
    void unblock(const std::string& ip);

  private:
    void log(const std::string& line) const;
    void start_up(const OutcomeCallback& on_outcome);
    // The steps of start-up; each throws what keeps the server from serving.
    void bind_and_listen();
    void start_punch_responder();
    bool start_tunnel_agent();
    void accept_loop();
    // handle_client() for a connection that holds a slot, when it has one.
    void serve_connection(Socket client_socket, const std::string& address,
                          const ConnectionSlots::Slot* slot);
    void serve(Socket& client_socket, const std::string& address,
               const ConnectionSlots::Slot* slot);
    void log_connection_failure(const std::string& address, const std::exception& error,
                                const ConnectionSlots::Slot* slot);
    void refuse_blocked(Socket& client_socket, const std::string& client_ip);
    void refuse_unauthorized(Socket& client_socket, const std::string& client_ip);
    // The tunnel's answer to a wrong token, late or never (see GuessDelay).
    void refuse_guess(Socket& client_socket);
    // Counts a failed password check; true when the address is blocked now.
    bool count_failed_attempt(const std::string& client_ip);
    void reset_failed_attempts(const std::string& client_ip);
    bool protects_payload() const;

    const LogCallback log_callback_;
    const PayloadMode mode_;
    // Strong-mode keys, kept ready from start() on; none without a password.
    const std::unique_ptr<KeyPool> keys_;
    const ConnectionLimits limits_;
    ConnectionSlots slots_;
    FailureLines failure_lines_;
    GuessDelay guess_delay_;
    NgrokTunnel tunnel_;
    std::string startup_advice_;

    // Cancelled by stop(), from any thread: that closes the listening and
    // punch sockets, which are watched from before they are bound, and the
    // connections being served, and ends the loops, the start-up steps and
    // the late answers, which look at it.
    Cancellation stopping_;
    std::atomic<bool> started_{false};
    // Made by start-up, then only used by the thread that runs start() and
    // closed by stop(): after a failed tunnel it keeps the port until then.
    Socket listener_;
    std::optional<Cancellation::Watch> listener_watch_;

    // Shared by every connection handler; never held while logging or doing I/O.
    mutable std::mutex access_mutex_;
    std::set<std::string> blocked_ips_;
    std::map<std::string, int> failed_attempts_;
};

}  // namespace zok
