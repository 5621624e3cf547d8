// Any datagram is parsed without reading outside it; an address, when one is
// found, is four decimal numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nat/stun_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    // The transaction ID is taken from the datagram itself half of the time,
    // so that the attribute walk is reached.
    zok::StunClient::TransactionId expected{};
    if (size >= 20 && (data[0] & 1) == 0) {
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = data[8 + i];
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
