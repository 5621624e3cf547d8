#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "protocol/cipher.h"
#include "protocol/digest.h"

namespace zok {

inline constexpr std::size_t CONTAINER_HEADER_SIZE = SALT_SIZE + NONCE_SIZE + TAG_SIZE;

// The strong-mode container's header, in front of its ciphertext.
struct ContainerHeader {
    Salt salt{};
    Nonce nonce{};
    Tag tag{};
};

using EncodedContainerHeader = std::array<std::uint8_t, CONTAINER_HEADER_SIZE>;

// salt | nonce | tag
EncodedContainerHeader encode_container_header(const ContainerHeader& header);
ContainerHeader decode_container_header(std::span<const std::uint8_t, CONTAINER_HEADER_SIZE> bytes);

// The fallback mode's mask over a payload that goes by in pieces: byte i of
// the payload XOR byte (i mod 32) of the SHA-256 digest of the token. It is
// its own inverse.
class XorMask {
  public:
    explicit XorMask(std::string_view token);

    // Masks the next piece in place.
    void apply(std::span<std::uint8_t> piece);

  private:
    Sha256Digest key_;
    std::uint64_t offset_ = 0;
};

// Protects a file's bytes as they go out, piece by piece and in place: with
// the fallback mask, or in strong mode with AES-256-GCM, whose tag belongs in
// the container header in front of the sealed pieces yet is known only once
// the last piece is sealed. Plain bytes need no sealer: they are sent
// straight from the file.
class PayloadSealer {
  public:
    static PayloadSealer masked(std::string_view token);
    static PayloadSealer strong(const Key& key, const Nonce& nonce);

    void seal(std::span<std::uint8_t> piece);
    // Ends sealing: in strong mode the tag of all the pieces, else nothing.
    std::optional<Tag> finish();

  private:
    using Mode = std::variant<XorMask, AesGcm>;
    explicit PayloadSealer(Mode mode);

    Mode mode_;
};

// Unprotects a payload as it comes in, in pieces of any size and in place:
// plain bytes as they are, masked bytes with the fallback mask, or a
// strong-mode container, whose header it takes from the first bytes and whose
// tag it verifies at the end.
class PayloadOpener {
  public:
    // The key for a container's salt.
    using KeyForSalt = std::function<Key(const Salt&)>;

    static PayloadOpener plain();
    static PayloadOpener masked(std::string_view token);
    // A container of payload_size bytes under the key key_for gives for its
    // salt. One too short to hold its header fails at once with InvalidTag.
    static PayloadOpener strong(KeyForSalt key_for, std::uint64_t payload_size);

    // The file bytes that the next piece holds, unprotected in place: the
    // piece itself, or in strong mode the part after the container header.
    std::span<std::uint8_t> open(std::span<std::uint8_t> piece);
    // Ends opening. A container whose header was not complete or whose tag
    // does not verify throws InvalidTag; the bytes opened so far are then
    // not the file's.
    void finish();

  private:
    struct Container {
        KeyForSalt key_for;
        EncodedContainerHeader header{};
        std::size_t header_received = 0;
        Tag tag{};
        // Made once the header is complete.
        std::optional<AesGcm> cipher;
    };
    using Mode = std::variant<std::monostate, XorMask, Container>;
    explicit PayloadOpener(Mode mode);

    Mode mode_;
};

}  // namespace zok
