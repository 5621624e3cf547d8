#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "protocol/cipher.h"
#include "protocol/payload.h"

namespace zok {

// Whether OpenSSL really offers PBKDF2-HMAC-SHA1, AES-256-GCM with 16-byte
// nonces and a secure random source. Found out once, when first asked, so
// that a program which never protects a payload never pays for the probe.
struct CryptoAvailability {
    operator bool() const;  // NOLINT(google-explicit-constructor): reads as the flag it is
};
inline constexpr CryptoAvailability CRYPTO_AVAILABLE{};

inline constexpr int PBKDF2_ITERATIONS = 100000;

// Strong mode: the container salt | nonce | tag | ciphertext, keyed by
// PBKDF2-HMAC-SHA1 of the password.
class Crypto {
  public:
    static Key derive_key(std::string_view password, const Salt& salt);
    static Bytes encrypt(std::span<const std::uint8_t> data, std::string_view password);
    // Throws Failure of kind InvalidTag when the container does not verify.
    static Bytes decrypt(std::span<const std::uint8_t> data, std::string_view password);
};

// Fallback mode: bytes XOR the SHA-256 digest of the password, repeated.
class SimpleCrypto {
  public:
    static Bytes xor_encrypt(std::span<const std::uint8_t> data, std::string_view password);
    static Bytes xor_decrypt(std::span<const std::uint8_t> data, std::string_view password);
};

// The keys of a password's containers: Crypto::derive_key under each salt.
PayloadOpener::KeyForSalt password_keys(std::string_view password);

// How file bytes are protected when a password is in use.
enum class PayloadMode { strong, fallback };

// Strong when CRYPTO_AVAILABLE, fallback otherwise.
PayloadMode default_payload_mode();

// The protected size of a file of `size` bytes.
std::uint64_t protected_size(PayloadMode mode, std::uint64_t size);

Bytes protect(PayloadMode mode, std::span<const std::uint8_t> data, std::string_view token);
Bytes unprotect(PayloadMode mode, std::span<const std::uint8_t> data, std::string_view token);

}  // namespace zok
