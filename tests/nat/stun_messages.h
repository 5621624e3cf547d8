#pragma once

#include <array>
#include <cstdint>
#include <ostream>

#include "nat/stun_client.h"
#include "net/endpoint.h"

namespace zok {

// Readable failure messages for expectations on addresses.
inline void PrintTo(const MappedAddress& address, std::ostream* out) {
    *out << address.ip << ":" << address.port;
}

}  // namespace zok

namespace zok::test {

// Builders for the STUN messages that stand-in servers send back.

Bytes stun_header(std::uint16_t type, const StunClient::TransactionId& id, std::uint16_t length = 0,
                  std::uint32_t cookie = StunClient::MAGIC_COOKIE);

// Type, the value's length, the value, and zero to three `fill` bytes up to a
// multiple of four when `padded`.
Bytes stun_attribute(std::uint16_t type, const Bytes& value, bool padded = true,
                     std::uint8_t fill = 0);

// The 8-byte value of MAPPED-ADDRESS, or of XOR-MAPPED-ADDRESS when `xored`.
Bytes address_value(const std::array<std::uint8_t, 4>& ip, std::uint16_t port, bool xored,
                    std::uint8_t family = 0x01);

Bytes joined(std::initializer_list<Bytes> parts);

// The transaction ID of a request (its bytes 8 to 19).
StunClient::TransactionId transaction_of(const Bytes& request);

// A success response telling the source its own address, as a real server
// would.
Bytes success_for(const Bytes& request, const Endpoint& source);

}  // namespace zok::test
