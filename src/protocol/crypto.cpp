#include "protocol/crypto.h"

#include <algorithm>
#include <limits>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/failure.h"
#include "protocol/crypto_container.h"
#include "protocol/payload.h"

namespace zok {

namespace {

Failure openssl_failure(const char* operation) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return Failure(OPENSSL_ERROR, std::string(operation) + ": " + text);
}

void check(int result, const char* operation) {
    if (result != 1) throw openssl_failure(operation);
}

int as_int(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw Failure(OVERFLOW_ERROR, "piece too large for the cipher");
    }
    return static_cast<int>(size);
}

// A salt or a nonce, fresh from the secure source.
template <typename Array>
Array fresh() {
    Array array{};
    secure_random(array);
    return array;
}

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

const bool CRYPTO_AVAILABLE = probe_strong_cipher();

void secure_random(std::span<std::uint8_t> buffer) {
    check(RAND_bytes(buffer.data(), as_int(buffer.size())), "RAND_bytes");
}

struct AesGcm::Context {
    struct Free {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, Free> cipher{EVP_CIPHER_CTX_new()};
    Direction direction;
};

AesGcm::AesGcm(const Key& key, const Nonce& nonce, Direction direction)
    : context_(std::make_unique<Context>()) {
    context_->direction = direction;
    EVP_CIPHER_CTX* cipher = context_->cipher.get();
    if (cipher == nullptr) throw openssl_failure("EVP_CIPHER_CTX_new");
    const bool sealing = direction == Direction::encrypt;
    check(EVP_CipherInit_ex(cipher, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, sealing ? 1 : 0),
          "EVP_CipherInit_ex");
    check(
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr),
        "EVP_CTRL_GCM_SET_IVLEN");
    check(EVP_CipherInit_ex(cipher, nullptr, nullptr, key.data(), nonce.data(), sealing ? 1 : 0),
          "EVP_CipherInit_ex");
}

AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&& other) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&& other) noexcept = default;

void AesGcm::update(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    if (output.size() < input.size()) throw Failure(VALUE_ERROR, "output buffer too small");
    if (input.empty()) return;
    int written = 0;
    check(EVP_CipherUpdate(context_->cipher.get(), output.data(), &written, input.data(),
                           as_int(input.size())),
          "EVP_CipherUpdate");
}

Tag AesGcm::finish_encrypt() {
    int written = 0;
    std::array<std::uint8_t, 16> rest{};
    check(EVP_CipherFinal_ex(context_->cipher.get(), rest.data(), &written), "EVP_CipherFinal_ex");
    Tag tag{};
    check(EVP_CIPHER_CTX_ctrl(context_->cipher.get(), EVP_CTRL_GCM_GET_TAG,
                              static_cast<int>(TAG_SIZE), tag.data()),
          "EVP_CTRL_GCM_GET_TAG");
    return tag;
}

void AesGcm::finish_decrypt(const Tag& tag) {
    Tag expected = tag;
    check(EVP_CIPHER_CTX_ctrl(context_->cipher.get(), EVP_CTRL_GCM_SET_TAG,
                              static_cast<int>(TAG_SIZE), expected.data()),
          "EVP_CTRL_GCM_SET_TAG");
    int written = 0;
    std::array<std::uint8_t, 16> rest{};
    if (EVP_CipherFinal_ex(context_->cipher.get(), rest.data(), &written) != 1) {
        ERR_clear_error();
        throw Failure(INVALID_TAG, "authentication tag does not match");
    }
}

Key Crypto::derive_key(std::string_view password, const Salt& salt) {
    Key key{};
    check(PKCS5_PBKDF2_HMAC(password.data(), as_int(password.size()), salt.data(),
                            static_cast<int>(salt.size()), PBKDF2_ITERATIONS, EVP_sha1(),
                            static_cast<int>(key.size()), key.data()),
          "PKCS5_PBKDF2_HMAC");
    return key;
}

Bytes detail::seal_container(std::span<const std::uint8_t> data, std::string_view password,
                             const Salt& salt, const Nonce& nonce) {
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
    PayloadOpener opener = PayloadOpener::strong(password, data.size());
    Bytes container(data.begin(), data.end());
    const auto plain = opener.open(container);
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
