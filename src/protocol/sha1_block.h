#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zok {

inline constexpr std::size_t SHA1_BLOCK_SIZE = 64;
inline constexpr std::size_t SHA1_DIGEST_SIZE = 20;

// The five chaining words of SHA-1 between blocks.
using Sha1State = std::array<std::uint32_t, 5>;

inline constexpr Sha1State SHA1_INITIAL_STATE{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                              0xC3D2E1F0u};

// Runs SHA-1's compression function over one 64-byte block.
void sha1_compress(Sha1State& state, std::span<const std::uint8_t, SHA1_BLOCK_SIZE> block);

}  // namespace zok
