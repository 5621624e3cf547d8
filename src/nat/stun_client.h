#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "net/cancellation.h"

namespace zok {

struct StunServer {
    std::string host;
    std::uint16_t port = 0;
};

struct MappedAddress {
    std::string ip;
    std::uint16_t port = 0;

    bool operator==(const MappedAddress&) const = default;
};

// The STUN Binding exchange (RFC 5389) over UDP, just enough to learn which
// public address and port a NAT maps a local port to.
class StunClient {
  public:
    // Tried in this order.
    static const std::vector<StunServer> STUN_SERVERS;
    static constexpr std::uint16_t BINDING_REQUEST = 0x0001;
    static constexpr std::uint16_t BINDING_RESPONSE = 0x0101;
    static constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
    // The 96-bit transaction ID as it travels: big-endian.
    using TransactionId = std::array<std::uint8_t, 12>;

    // The 20-byte request: type, length 0, cookie, transaction ID.
    static Bytes create_binding_request(const TransactionId& transaction_id);

    // The address of the first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS of a
    // success response to this transaction; nothing otherwise. Port 0 is
    // returned as it was decoded.
    static std::optional<MappedAddress> parse_binding_response(std::span<const std::uint8_t> data,
                                                               const TransactionId& expected);

    // Asks each server in turn from 0.0.0.0:local_port, waiting up to 3
    // seconds for each server's answer to its request (other datagrams on the
    // port are passed over), and returns the first usable answer. Failures are
    // printed, never thrown. A cancel ends the lookup at once, without an
    // answer and without a line: the socket is closed by the thread that
    // cancels, so the port is free when cancel() returns.
    static std::optional<MappedAddress> get_external_address(
        std::uint16_t local_port, const std::vector<StunServer>& servers = STUN_SERVERS,
        Cancellation* cancellation = nullptr);
};

}  // namespace zok
