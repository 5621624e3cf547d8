#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zok {

// Four decimal parts from 0 to 255 joined by dots, without leading zeros
// (which some readers take for octal).
bool is_dotted_ipv4(std::string_view text);

// A host name a resolver will take as a name: labels of 1 to 63 ASCII
// letters, digits and hyphens joined by dots, at most 253 characters in all,
// or a dotted IPv4 address. A name whose last label is all digits counts
// only as an address, since resolvers read shorthand like "127.1" as one.
bool is_host_name_or_ipv4(std::string_view text);

// An address as it is handed over, split into its host and its port.
struct HostAndPort {
    std::string host;
    std::string port;

    bool operator==(const HostAndPort&) const = default;
};

// "HOST:PORT", "[IPV6]:PORT" or either after "tcp://", as the server tab
// copies them and tunnels show them: the port is digits, the host is not
// empty and holds no ":" unless it is in brackets. Nothing for any other
// text, a bare host included.
std::optional<HostAndPort> split_host_and_port(std::string_view text);

}  // namespace zok
