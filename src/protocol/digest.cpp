/*
 * Computes a SHA-256 digest in one OpenSSL call over the whole input.
 */
#include "protocol/digest.h"

#include <openssl/sha.h>

namespace zok {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest digest{};
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

}  // namespace zok
