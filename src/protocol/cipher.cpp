/*
 * Supplies random bytes and AES-256-GCM encryption through OpenSSL. An AesGcm is set up for one
 * key, nonce and direction, is fed its data in order through update(), and is then ended by the
 * finish call that matches its direction. When decrypting, update() hands out plain text before it
 * has been authenticated, so that output must not be relied on until finish_decrypt() returns
 * without throwing.
 */
#include "protocol/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/failure.h"
#include "protocol/openssl_check.h"

namespace zok {

void secure_random(std::span<std::uint8_t> buffer) {
    check_openssl(RAND_bytes(buffer.data(), openssl_length(buffer.size())), "RAND_bytes");
}

struct AesGcm::Context {
    struct Free {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, Free> cipher{EVP_CIPHER_CTX_new()};
};

AesGcm::AesGcm(const Key& key, const Nonce& nonce, Direction direction)
    : context_(std::make_unique<Context>()) {
    EVP_CIPHER_CTX* cipher = context_->cipher.get();
    if (cipher == nullptr) throw openssl_failure("EVP_CIPHER_CTX_new");
    const bool sealing = direction == Direction::encrypt;
    // Set up in two steps: the nonce length can be set only once the cipher is chosen, and must be
    // set before the nonce is loaded.
    check_openssl(
        EVP_CipherInit_ex(cipher, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, sealing ? 1 : 0),
        "EVP_CipherInit_ex");
    check_openssl(
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr),
        "EVP_CTRL_GCM_SET_IVLEN");
    check_openssl(
        EVP_CipherInit_ex(cipher, nullptr, nullptr, key.data(), nonce.data(), sealing ? 1 : 0),
        "EVP_CipherInit_ex");
}

AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&& other) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&& other) noexcept = default;

void AesGcm::update(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    // GCM adds no padding, so the output is exactly as long as the input.
    if (output.size() < input.size()) throw Failure(VALUE_ERROR, "output buffer too small");
    // An empty span may hold a null pointer, and EVP_CipherUpdate takes a null output to mean
    // additional authenticated data.
    if (input.empty()) return;
    int written = 0;
    check_openssl(EVP_CipherUpdate(context_->cipher.get(), output.data(), &written, input.data(),
                                   openssl_length(input.size())),
                  "EVP_CipherUpdate");
}

Tag AesGcm::finish_encrypt() {
    int written = 0;
    std::array<std::uint8_t, 16> rest{};
    // Writes nothing to rest in GCM, but it completes the tag, which can be read only afterwards.
    check_openssl(EVP_CipherFinal_ex(context_->cipher.get(), rest.data(), &written),
                  "EVP_CipherFinal_ex");
    Tag tag{};
    check_openssl(EVP_CIPHER_CTX_ctrl(context_->cipher.get(), EVP_CTRL_GCM_GET_TAG,
                                      static_cast<int>(TAG_SIZE), tag.data()),
                  "EVP_CTRL_GCM_GET_TAG");
    return tag;
}

void AesGcm::finish_decrypt(const Tag& tag) {
    // Copied because the control call takes a pointer to non-const data.
    Tag expected = tag;
    check_openssl(EVP_CIPHER_CTX_ctrl(context_->cipher.get(), EVP_CTRL_GCM_SET_TAG,
                                      static_cast<int>(TAG_SIZE), expected.data()),
                  "EVP_CTRL_GCM_SET_TAG");
    int written = 0;
    std::array<std::uint8_t, 16> rest{};
    if (EVP_CipherFinal_ex(context_->cipher.get(), rest.data(), &written) != 1) {
        // Empties this thread's OpenSSL error queue, so that a later call does not report this
        // mismatch as its own.
        ERR_clear_error();
        throw Failure(INVALID_TAG, "authentication tag does not match");
    }
}

}  // namespace zok
