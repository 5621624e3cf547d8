#include "nat/stun_messages.h"

#include <algorithm>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace zok::test {

namespace {

// High byte first, as on the wire; bits above the lowest sixteen are dropped.
void append_u16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

Bytes stun_header(std::uint16_t type, const StunClient::TransactionId& id, std::uint16_t length,
                  std::uint32_t cookie) {
    Bytes out;
    append_u16(out, type);
    append_u16(out, length);
    append_u16(out, cookie >> 16);
    append_u16(out, cookie & 0xFFFF);
    out.insert(out.end(), id.begin(), id.end());
    return out;
}

Bytes stun_attribute(std::uint16_t type, const Bytes& value, bool padded, std::uint8_t fill) {
    Bytes out;
    append_u16(out, type);
    // Counts the value without the fill: 5 bytes give length 5, though the padded attribute takes
    // 4 + 5 + 3 = 12.
    append_u16(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (padded && out.size() % 4 != 0) out.push_back(fill);
    return out;
}

Bytes address_value(const std::array<std::uint8_t, 4>& ip, std::uint16_t port, bool xored,
                    std::uint8_t family) {
    const std::uint32_t cookie = StunClient::MAGIC_COOKIE;
    Bytes out{0x00, family};
    // Port 80 is 0x0050, which XORed with the cookie's upper half 0x2112 gives 0x2142.
    append_u16(out, xored ? port ^ (cookie >> 16) : port);
    for (std::size_t i = 0; i < ip.size(); ++i) {
        const auto mask = static_cast<std::uint8_t>(cookie >> (24 - 8 * i));
        out.push_back(static_cast<std::uint8_t>(xored ? ip[i] ^ mask : ip[i]));
    }
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

StunClient::TransactionId transaction_of(const Bytes& request) {
    StunClient::TransactionId id{};
    // A shorter request yields an all-zero ID instead of a read past its end.
    if (request.size() >= 20) std::copy(request.begin() + 8, request.begin() + 20, id.begin());
    return id;
}

Bytes success_for(const Bytes& request, const Endpoint& source) {
    in_addr address{};
    inet_pton(AF_INET, source.ip.c_str(), &address);
    std::array<std::uint8_t, 4> ip{};
    // s_addr is in network order, so its bytes in memory already run from left to right.
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&address.s_addr), 4, ip.begin());
    return joined({stun_header(StunClient::BINDING_RESPONSE, transaction_of(request), 12),
                   stun_attribute(0x0020, address_value(ip, source.port, true))});
}

}  // namespace zok::test
