#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/child_process.h"

namespace zok {

class Cancellation;

// "./ngrok" in the working directory; on Windows "ngrok" on the search path.
std::vector<std::string> default_agent_command();

struct TunnelAgentSettings {
    // Program and leading arguments; "tcp" and the port are appended.
    std::vector<std::string> command = default_agent_command();
    std::string api_host = "127.0.0.1";
    std::uint16_t api_port = 4040;  // GET http://api_host:api_port/api/tunnels
};

// What one answer of the agent's API says about the tunnel.
struct PublicAddress {
    std::string host;
    std::string port;
};
struct NoTunnelYet {};  // worth asking again at once
struct UnreadableAnswer {
    std::string error;
};
using TunnelAnswer = std::variant<PublicAddress, NoTunnelYet, UnreadableAnswer>;

// The agent's answers are small; a longer one is not read to its end.
inline constexpr std::size_t MAX_TUNNEL_ANSWER_SIZE = 1024 * 1024;

// Reads the body of GET /api/tunnels from the agent started for port. Of the
// "tunnels" listed, the one whose "config" "addr" ends in ":port" counts, or
// else the first; of that one only "public_url" in the form "tcp://HOST:PORT",
// with a host name or IPv4 address and a port from 1 to 65535.
TunnelAnswer read_tunnel_answer(std::string_view body, std::uint16_t port);

// The tunnel agent process and the public address it reported.
//
// start() runs on one thread; stop() may run on any thread at the same time
// (a server stopped while its start-up polls): the process handle moves
// between them under a lock, so exactly one of them ends it.
class NgrokTunnel {
  public:
    explicit NgrokTunnel(TunnelAgentSettings settings = {});
    NgrokTunnel(const NgrokTunnel&) = delete;
    NgrokTunnel& operator=(const NgrokTunnel&) = delete;

    // Starts the agent for the port and waits for its public TCP address.
    // True when the agent runs and the address is stored; false with no
    // agent left running otherwise, and without starting one when another
    // program already answers on the API port. Every outcome is printed. Once
    // `cancellation` is cancelled no agent starts: a CancelledError Failure
    // instead, printing nothing. The check is made under the lock stop()
    // takes, so an owner that cancels before it calls stop() ends any
    // agent this starts.
    bool start(std::uint16_t port, const Cancellation* cancellation = nullptr);
    // Ends the agent, and every process it started, if one is held. Never
    // throws.
    void stop();
    // Forgets any agent (ending it) and the public address.
    void reset();

    std::string host() const;
    std::string port() const;
    // What its user can do about the last start() that returned false, in
    // a sentence; empty after one that returned true.
    std::string advice() const;

  private:
    const TunnelAgentSettings settings_;
    mutable std::mutex mutex_;
    std::optional<ChildProcess> process_;
    std::string host_;
    std::string port_;
    std::string advice_;
};

}  // namespace zok
