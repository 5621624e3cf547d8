/*
 * Seals and opens payload bytes in place as they stream through, and packs the strong-mode
 * container header. Each sealer and opener holds one mode in a variant and applies it to the
 * pieces it is given, which must come in payload order. finish comes after the last piece: in
 * strong mode it yields the tag when sealing and checks it when opening. A strong-mode opener
 * first gathers the header, and only then can it derive the key and build its cipher.
 */
#include "protocol/payload.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/failure.h"

namespace zok {

namespace {

Failure container_too_short() {
    return Failure(INVALID_TAG, "container shorter than its 48-byte header");
}

}  // namespace

EncodedContainerHeader encode_container_header(const ContainerHeader& header) {
    EncodedContainerHeader bytes{};
    const auto salt_end = std::copy(header.salt.begin(), header.salt.end(), bytes.begin());
    const auto nonce_end = std::copy(header.nonce.begin(), header.nonce.end(), salt_end);
    std::copy(header.tag.begin(), header.tag.end(), nonce_end);
    return bytes;
}

ContainerHeader decode_container_header(
    std::span<const std::uint8_t, CONTAINER_HEADER_SIZE> bytes) {
    ContainerHeader header;
    std::copy_n(bytes.begin(), SALT_SIZE, header.salt.begin());
    std::copy_n(bytes.begin() + SALT_SIZE, NONCE_SIZE, header.nonce.begin());
    std::copy_n(bytes.begin() + SALT_SIZE + NONCE_SIZE, TAG_SIZE, header.tag.begin());
    return header;
}

XorMask::XorMask(std::string_view token) : key_(sha256(as_bytes(token))) {}

void XorMask::apply(std::span<std::uint8_t> piece) {
    // The offset carries on across pieces, so how the payload is cut does not matter: after a
    // first piece of 40 bytes, the next starts at key byte 40 mod 32 = 8.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] ^= key_[(offset_ + i) % key_.size()];
    offset_ += piece.size();
}

PayloadSealer::PayloadSealer(Mode mode) : mode_(std::move(mode)) {}

PayloadSealer PayloadSealer::masked(std::string_view token) {
    return PayloadSealer(Mode(std::in_place_type<XorMask>, token));
}

PayloadSealer PayloadSealer::strong(const Key& key, const Nonce& nonce) {
    return PayloadSealer(Mode(std::in_place_type<AesGcm>, key, nonce, AesGcm::Direction::encrypt));
}

void PayloadSealer::seal(std::span<std::uint8_t> piece) {
    if (auto* mask = std::get_if<XorMask>(&mode_)) {
        mask->apply(piece);
    } else {
        std::get<AesGcm>(mode_).update(piece, piece);
    }
}

std::optional<Tag> PayloadSealer::finish() {
    if (auto* cipher = std::get_if<AesGcm>(&mode_)) return cipher->finish_encrypt();
    return std::nullopt;
}

PayloadOpener::PayloadOpener(Mode mode) : mode_(std::move(mode)) {}

// The empty variant alternative stands for plain bytes, which open returns untouched and finish
// does not check.
PayloadOpener PayloadOpener::plain() { return PayloadOpener(Mode()); }

PayloadOpener PayloadOpener::masked(std::string_view token) {
    return PayloadOpener(Mode(std::in_place_type<XorMask>, token));
}

PayloadOpener PayloadOpener::strong(KeyForSalt key_for, std::uint64_t payload_size) {
    if (payload_size < CONTAINER_HEADER_SIZE) throw container_too_short();
    Container container;
    container.key_for = std::move(key_for);
    return PayloadOpener(Mode(std::move(container)));
}

std::span<std::uint8_t> PayloadOpener::open(std::span<std::uint8_t> piece) {
    if (auto* mask = std::get_if<XorMask>(&mode_)) {
        mask->apply(piece);
        return piece;
    }
    auto* container = std::get_if<Container>(&mode_);
    if (container == nullptr) return piece;
    if (!container->cipher) {
        // The header may arrive split. With pieces of 30 and 30 bytes, the first is all header and
        // yields an empty span; the second gives its first 18 bytes to the header and returns 12
        // of file data.
        const std::size_t taken =
            std::min(piece.size(), CONTAINER_HEADER_SIZE - container->header_received);
        std::copy_n(
            piece.begin(), taken,
            container->header.begin() + static_cast<std::ptrdiff_t>(container->header_received));
        container->header_received += taken;
        piece = piece.subspan(taken);
        if (container->header_received < CONTAINER_HEADER_SIZE) return piece;
        const ContainerHeader header = decode_container_header(container->header);
        container->tag = header.tag;
        // Built once; from then on its presence sends later pieces straight to the cipher.
        container->cipher.emplace(container->key_for(header.salt), header.nonce,
                                  AesGcm::Direction::decrypt);
    }
    container->cipher->update(piece, piece);
    return piece;
}

void PayloadOpener::finish() {
    auto* container = std::get_if<Container>(&mode_);
    if (container == nullptr) return;
    // No cipher means fewer than 48 bytes came, whatever size was announced to strong.
    if (!container->cipher) throw container_too_short();
    container->cipher->finish_decrypt(container->tag);
}

}  // namespace zok
