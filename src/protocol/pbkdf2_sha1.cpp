#include "protocol/pbkdf2_sha1.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>

#include "base/bytes.h"
#include "protocol/sha1_block.h"
#include "protocol/sha1_ni.h"

namespace zok {

namespace {

using Block = std::array<std::uint8_t, SHA1_BLOCK_SIZE>;

void store_big_endian(std::uint64_t value, std::size_t size, std::uint8_t* out) {
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    }
}

// Writes the digest that `state` stands for (its words, big-endian).
void store_digest(const Sha1State& state, std::uint8_t* out) {
    for (std::size_t i = 0; i < state.size(); ++i) store_big_endian(state[i], 4, out + 4 * i);
}

// Ends a message whose first `before` bytes (whole blocks) are in `state`
// with `rest` and SHA-1's padding; the state is then the digest.
Sha1State finish(Sha1State state, std::uint64_t before, std::span<const std::uint8_t> rest) {
    const std::uint64_t bits = (before + rest.size()) * 8;
    for (; rest.size() >= SHA1_BLOCK_SIZE; rest = rest.subspan(SHA1_BLOCK_SIZE)) {
        sha1_compress(state, rest.first<SHA1_BLOCK_SIZE>());
    }
    std::array<std::uint8_t, 2 * SHA1_BLOCK_SIZE> tail{};
    std::copy(rest.begin(), rest.end(), tail.begin());
    tail[rest.size()] = 0x80;
    const std::size_t tail_size =
        rest.size() + 1 + 8 <= SHA1_BLOCK_SIZE ? SHA1_BLOCK_SIZE : 2 * SHA1_BLOCK_SIZE;
    store_big_endian(bits, 8, tail.data() + tail_size - 8);
    for (std::size_t offset = 0; offset < tail_size; offset += SHA1_BLOCK_SIZE) {
        sha1_compress(state, std::span(tail).subspan(offset).first<SHA1_BLOCK_SIZE>());
    }
    return state;
}

// HMAC-SHA1 under one key: the states after its inner and outer pad blocks.
struct HmacStates {
    Sha1State inner;
    Sha1State outer;
};

HmacStates hmac_states(std::span<const std::uint8_t> key) {
    Block padded{};
    if (key.size() > SHA1_BLOCK_SIZE) {
        store_digest(finish(SHA1_INITIAL_STATE, 0, key), padded.data());
    } else {
        std::copy(key.begin(), key.end(), padded.begin());
    }
    HmacStates states{SHA1_INITIAL_STATE, SHA1_INITIAL_STATE};
    Block pad{};
    std::transform(padded.begin(), padded.end(), pad.begin(),
                   [](std::uint8_t byte) { return static_cast<std::uint8_t>(byte ^ 0x36); });
    sha1_compress(states.inner, pad);
    std::transform(padded.begin(), padded.end(), pad.begin(),
                   [](std::uint8_t byte) { return static_cast<std::uint8_t>(byte ^ 0x5c); });
    sha1_compress(states.outer, pad);
    return states;
}

// HMAC of a message of any length.
Sha1State hmac(const HmacStates& key, std::span<const std::uint8_t> message) {
    Block inner{};
    store_digest(finish(key.inner, SHA1_BLOCK_SIZE, message), inner.data());
    return finish(key.outer, SHA1_BLOCK_SIZE, std::span(inner).first(SHA1_DIGEST_SIZE));
}

// U1 of RFC 8018's F(P, S, c, i): HMAC(S || INT(i)).
Sha1State first_u(const HmacStates& key, std::span<const std::uint8_t> salt, std::uint32_t index) {
    Bytes message(salt.begin(), salt.end());
    message.resize(salt.size() + 4);
    store_big_endian(index, 4, message.data() + salt.size());
    return hmac(key, message);
}

// The rest of F: `iterations` times u = HMAC(u) and sum ^= u. The HMAC of a
// digest is one block after the pad block: the digest and the padding of a
// 64 + 20 byte message, the same every time but for the digest.
void iterate(const HmacStates& key, Sha1State& u, Sha1State& sum, std::uint32_t iterations) {
    Block block{};
    block[SHA1_DIGEST_SIZE] = 0x80;
    store_big_endian((SHA1_BLOCK_SIZE + SHA1_DIGEST_SIZE) * 8, 8, block.data() + block.size() - 8);
    for (std::uint32_t i = 0; i < iterations; ++i) {
        store_digest(u, block.data());
        Sha1State inner = key.inner;
        sha1_compress(inner, block);
        store_digest(inner, block.data());
        u = key.outer;
        sha1_compress(u, block);
        for (std::size_t w = 0; w < sum.size(); ++w) sum[w] ^= u[w];
    }
}

}  // namespace

void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> output, Sha1Engine engine) {
    assert(iterations >= 1);
    const HmacStates key = hmac_states(password);
    // Blocks go two at a time, which the processor's SHA instructions run
    // side by side (a key of 32 bytes is two blocks).
    for (std::uint32_t index = 1; !output.empty(); index += 2) {
        std::array<Sha1State, 2> u{first_u(key, salt, index), first_u(key, salt, index + 1)};
        std::array<Sha1State, 2> sum = u;
        const std::size_t blocks = output.size() > SHA1_DIGEST_SIZE ? 2 : 1;
        if (engine == Sha1Engine::portable ||
            !sha1_ni_iterate(key.inner, key.outer, u, sum, iterations - 1)) {
            for (std::size_t block = 0; block < blocks; ++block) {
                iterate(key, u[block], sum[block], iterations - 1);
            }
        }
        std::array<std::uint8_t, SHA1_DIGEST_SIZE> digest{};
        for (std::size_t block = 0; block < blocks; ++block) {
            store_digest(sum[block], digest.data());
            const std::size_t taken = std::min(output.size(), digest.size());
            std::copy_n(digest.begin(), taken, output.begin());
            output = output.subspan(taken);
        }
    }
}

}  // namespace zok
