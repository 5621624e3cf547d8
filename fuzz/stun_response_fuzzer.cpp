// Any datagram is parsed without reading outside it; an address, when one is
// found, is four decimal numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nat/stun_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    // The expected transaction ID is the datagram's own, so that the
    // attribute walk is reached; when the ID's last byte is odd, one bit of
    // it differs, so that a mismatch is tried as well.
    zok::StunClient::TransactionId expected{};
    if (size >= 20) {
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = data[8 + i];
        if ((data[19] & 1) != 0) expected[0] ^= 1;
    }
    const auto mapped = zok::StunClient::parse_binding_response(datagram, expected);
    if (mapped) {
        std::size_t dots = 0;
        for (const char c : mapped->ip) {
            if (c == '.') {
                ++dots;
            } else if (c < '0' || c > '9') {
                std::abort();
            }
        }
        if (dots != 3) std::abort();
    }
    return 0;
}
