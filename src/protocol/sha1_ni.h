#pragma once

#include <cstdint>
#include <span>

#include "protocol/sha1_block.h"

namespace zok {

// PBKDF2-HMAC-SHA1's iterations after the first, for two of its blocks at
// once, on the processor's SHA instructions: for each block, `iterations`
// times u = HMAC(u) and sum ^= u, the HMAC key given by the states after its
// inner and outer pad blocks. The two blocks' rounds interleave, so that each
// fills the other's waits on the SHA units. Returns false, and does nothing,
// on a processor without SHA and SSE4.1 instructions.
bool sha1_ni_iterate(const Sha1State& inner, const Sha1State& outer, std::span<Sha1State, 2> u,
                     std::span<Sha1State, 2> sum, std::uint32_t iterations);

}  // namespace zok
