#pragma once

#include <cstdint>
#include <span>

namespace zok {

// Where the iterations run: on the processor's SHA instructions when it has
// them, else on OpenSSL's SHA-1 block function; or on the latter always.
enum class Sha1Engine { fastest, portable };

// PBKDF2 (RFC 8018) with HMAC-SHA1: the same bytes as OpenSSL's
// PKCS5_PBKDF2_HMAC with EVP_sha1(). The password's inner and outer pad
// blocks are compressed once per derivation, so that each iteration costs two
// SHA-1 block compressions and nothing else. `iterations` is at least 1.
void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> output,
                      Sha1Engine engine = Sha1Engine::fastest);

}  // namespace zok
