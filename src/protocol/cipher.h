#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace zok {

inline constexpr std::size_t SALT_SIZE = 16;
inline constexpr std::size_t NONCE_SIZE = 16;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t KEY_SIZE = 32;

using Salt = std::array<std::uint8_t, SALT_SIZE>;
using Nonce = std::array<std::uint8_t, NONCE_SIZE>;
using Tag = std::array<std::uint8_t, TAG_SIZE>;
using Key = std::array<std::uint8_t, KEY_SIZE>;

// Fills buffer from OpenSSL's secure random source.
void secure_random(std::span<std::uint8_t> buffer);

// A salt or a nonce, fresh from the secure source.
template <typename Array>
Array fresh() {
    Array array{};
    secure_random(array);
    return array;
}

// AES-256-GCM with a 16-byte nonce over a stream of pieces, for payloads that
// do not fit in memory.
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

}  // namespace zok
