/*
 * Protects whole in-memory payloads under a password, either as a salted AES-256-GCM container or
 * with a repeating XOR mask. The work runs through the streaming sealer and opener, here fed the
 * whole payload as one piece. protect and unprotect choose the form from the mode they are given;
 * nothing in the output records it, so both ends must agree on mode and token. The default mode
 * rests on one trial run of the strong cipher.
 */
#include "protocol/crypto.h"

#include <algorithm>
#include <array>
#include <string>

#include "protocol/crypto_container.h"
#include "protocol/pbkdf2_sha1.h"

namespace zok {

namespace {

// A full round trip under random key material; any exception becomes false, so a failing library
// selects the fallback instead of ending the program.
bool probe_strong_cipher() noexcept {
    try {
        const Nonce nonce = fresh<Nonce>();
        const Key key = Crypto::derive_key("probe", fresh<Salt>());
        const std::array<std::uint8_t, 5> plain{'Z', 'O', 'K', 0, 1};
        std::array<std::uint8_t, 5> sealed{};
        AesGcm sealer(key, nonce, AesGcm::Direction::encrypt);
        sealer.update(plain, sealed);
        const Tag tag = sealer.finish_encrypt();
        AesGcm opener(key, nonce, AesGcm::Direction::decrypt);
        std::array<std::uint8_t, 5> opened{};
        opener.update(sealed, opened);
        opener.finish_decrypt(tag);
        return opened == plain && sealed != plain;
    } catch (...) {
        return false;
    }
}

}  // namespace

CryptoAvailability::operator bool() const {
    static const bool available = probe_strong_cipher();
    return available;
}

Key Crypto::derive_key(std::string_view password, const Salt& salt) {
    Key key{};
    pbkdf2_hmac_sha1(as_bytes(password), salt, PBKDF2_ITERATIONS, key);
    return key;
}

Bytes detail::seal_container(std::span<const std::uint8_t> data, std::string_view password,
                             const Salt& salt, const Nonce& nonce) {
    // Sealing works in place, so the data is copied behind a gap for the header, which can be
    // filled only after finish yields the tag.
    Bytes container(CONTAINER_HEADER_SIZE + data.size());
    const auto body = std::span(container).subspan(CONTAINER_HEADER_SIZE);
    std::copy(data.begin(), data.end(), body.begin());
    PayloadSealer sealer = PayloadSealer::strong(Crypto::derive_key(password, salt), nonce);
    sealer.seal(body);
    const EncodedContainerHeader header = encode_container_header({salt, nonce, *sealer.finish()});
    std::copy(header.begin(), header.end(), container.begin());
    return container;
}

Bytes Crypto::encrypt(std::span<const std::uint8_t> data, std::string_view password) {
    return detail::seal_container(data, password, fresh<Salt>(), fresh<Nonce>());
}

Bytes Crypto::decrypt(std::span<const std::uint8_t> data, std::string_view password) {
    // strong rejects data shorter than the header before the copy is made.
    PayloadOpener opener = PayloadOpener::strong(password_keys(password), data.size());
    Bytes container(data.begin(), data.end());
    const auto plain = opener.open(container);
    // The tag is checked before any plain bytes are returned, so a wrong password or altered data
    // throws instead of yielding garbage. A 53-byte container gives 5 bytes.
    opener.finish();
    return Bytes(plain.begin(), plain.end());
}

Bytes SimpleCrypto::xor_encrypt(std::span<const std::uint8_t> data, std::string_view password) {
    Bytes masked(data.begin(), data.end());
    PayloadSealer::masked(password).seal(masked);
    return masked;
}

Bytes SimpleCrypto::xor_decrypt(std::span<const std::uint8_t> data, std::string_view password) {
    Bytes unmasked(data.begin(), data.end());
    PayloadOpener::masked(password).open(unmasked);
    return unmasked;
}

PayloadOpener::KeyForSalt password_keys(std::string_view password) {
    // The callable owns a copy of the password, because it can outlive the view passed in.
    return [password = std::string(password)](const Salt& salt) {
        return Crypto::derive_key(password, salt);
    };
}

PayloadMode default_payload_mode() {
    return CRYPTO_AVAILABLE ? PayloadMode::strong : PayloadMode::fallback;
}

std::uint64_t protected_size(PayloadMode mode, std::uint64_t size) {
    return mode == PayloadMode::strong ? size + CONTAINER_HEADER_SIZE : size;
}

Bytes protect(PayloadMode mode, std::span<const std::uint8_t> data, std::string_view token) {
    return mode == PayloadMode::strong ? Crypto::encrypt(data, token)
                                       : SimpleCrypto::xor_encrypt(data, token);
}

Bytes unprotect(PayloadMode mode, std::span<const std::uint8_t> data, std::string_view token) {
    return mode == PayloadMode::strong ? Crypto::decrypt(data, token)
                                       : SimpleCrypto::xor_decrypt(data, token);
}

}  // namespace zok
