#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace zok {

// True when OpenSSL really offers PBKDF2-HMAC-SHA1, AES-256-GCM with 16-byte
// nonces and a secure random source; asked once when the program starts.
extern const bool CRYPTO_AVAILABLE;

inline constexpr std::size_t SALT_SIZE = 16;
inline constexpr std::size_t NONCE_SIZE = 16;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t CONTAINER_HEADER_SIZE = SALT_SIZE + NONCE_SIZE + TAG_SIZE;
inline constexpr int PBKDF2_ITERATIONS = 100000;

using Salt = std::array<std::uint8_t, SALT_SIZE>;
using Nonce = std::array<std::uint8_t, NONCE_SIZE>;
using Tag = std::array<std::uint8_t, TAG_SIZE>;
using Key = std::array<std::uint8_t, KEY_SIZE>;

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

// Fills buffer from OpenSSL's secure random source.
void secure_random(std::span<std::uint8_t> buffer);

// AES-256-GCM over a stream of pieces, for payloads that do not fit in memory.
class AesGcm {
  public:
    enum class Direction { encrypt, decrypt };

    AesGcm(const Key& key, const Nonce& nonce, Direction direction);
    ~AesGcm();
    AesGcm(AesGcm&& other) noexcept;
    AesGcm& operator=(AesGcm&& other) noexcept;
    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;

    // Writes input.size() bytes to output (which may be input itself).
    void update(std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    // Ends encryption and returns the tag.
    Tag finish_encrypt();
    // Ends decryption; throws Failure of kind InvalidTag when tag is wrong.
    void finish_decrypt(const Tag& tag);

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// How file bytes are protected when a password is in use.
enum class PayloadMode { strong, fallback };

// Strong when CRYPTO_AVAILABLE, fallback otherwise.
PayloadMode default_payload_mode();

// The protected size of a file of `size` bytes.
std::uint64_t protected_size(PayloadMode mode, std::uint64_t size);

Bytes protect(PayloadMode mode, std::span<const std::uint8_t> data, std::string_view token);
Bytes unprotect(PayloadMode mode, std::span<const std::uint8_t> data, std::string_view token);

}  // namespace zok
