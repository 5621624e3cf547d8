// A payload that reaches a client which unprotects it. In strong mode the
// container verifies or fails with a Failure, never anything else, and
// opening it in pieces, split anywhere (in the header too), agrees with
// opening it in one; in fallback mode masking in pieces agrees with masking
// in one, and masking is its own inverse.
//
// Deriving a key costs 100000 rounds, so every input is opened with the key
// of the seeds' salt, and Crypto::decrypt itself (which derives the key from
// the input's salt) runs only for about one input in sixteen that keeps that
// salt, chosen by the sum of its bytes so that a finding replays (the known
// container among the seeds is one of them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "base/failure.h"
#include "protocol/crypto.h"
#include "protocol/payload.h"

namespace {

// The token of the password "secret", which the seed containers were sealed with.
constexpr std::string_view TOKEN =
    "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
constexpr zok::Salt SEED_SALT = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

const zok::Key& seed_key() {
    static const zok::Key key = zok::Crypto::derive_key(TOKEN, SEED_SALT);
    return key;
}

// The plain text, or nothing when the container does not verify; it goes
// through the opener in two pieces split at `split`.
std::optional<zok::Bytes> open_in_pieces(std::span<const std::uint8_t> container,
                                         std::size_t split) {
    zok::Bytes buffer(container.begin(), container.end());
    split = std::min(split, buffer.size());
    zok::Bytes plain;
    try {
        zok::PayloadOpener opener =
            zok::PayloadOpener::strong([](const zok::Salt&) { return seed_key(); }, buffer.size());
        for (const auto piece :
             {std::span(buffer).first(split), std::span(buffer).subspan(split)}) {
            const auto opened = opener.open(piece);
            plain.insert(plain.end(), opened.begin(), opened.end());
        }
        opener.finish();
    } catch (const zok::Failure&) {
        return std::nullopt;
    }
    return plain;
}

unsigned byte_sum(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (const std::uint8_t byte : bytes) sum += byte;
    return sum;
}

std::optional<zok::Bytes> decrypt(std::span<const std::uint8_t> container) {
    try {
        return zok::Crypto::decrypt(container, TOKEN);
    } catch (const zok::Failure&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto whole = open_in_pieces(payload, size);
    if (open_in_pieces(payload, size / 2) != whole) std::abort();
    // Somewhere in the header, from its first byte to the first after it.
    const std::size_t in_header = size == 0 ? 0 : data[0] % (zok::CONTAINER_HEADER_SIZE + 2);
    if (open_in_pieces(payload, in_header) != whole) std::abort();
    if (size < zok::CONTAINER_HEADER_SIZE) {
        if (whole || decrypt(payload)) std::abort();
    } else if (byte_sum(payload) % 16 == 7 &&
               std::equal(SEED_SALT.begin(), SEED_SALT.end(), payload.begin()) &&
               decrypt(payload) != whole) {
        std::abort();
    }

    const zok::Bytes masked = zok::SimpleCrypto::xor_encrypt(payload, TOKEN);
    zok::Bytes masked_in_pieces(payload.begin(), payload.end());
    zok::PayloadSealer sealer = zok::PayloadSealer::masked(TOKEN);
    sealer.seal(std::span(masked_in_pieces).first(size / 2));
    sealer.seal(std::span(masked_in_pieces).subspan(size / 2));
    if (masked_in_pieces != masked) std::abort();
    const zok::Bytes unmasked = zok::SimpleCrypto::xor_decrypt(masked, TOKEN);
    if (!std::equal(unmasked.begin(), unmasked.end(), payload.begin(), payload.end())) std::abort();
    return 0;
}
