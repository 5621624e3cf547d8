/*
 * Turns a password into its hexadecimal digest and compares a token received in JSON with the
 * expected one.
 */
#include "protocol/password_token.h"

#include <openssl/crypto.h>

#include "protocol/digest.h"

namespace zok {

std::optional<std::string> password_token(std::string_view password) {
    if (password.empty()) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (const std::uint8_t byte : sha256(as_bytes(password))) {
        token += digits[byte >> 4];
        token += digits[byte & 0xF];
    }
    return token;
}

bool token_matches(const Json* auth, const std::optional<std::string>& expected) {
    // An absent expected token matches nothing, not even an empty string.
    if (auth == nullptr || !auth->is_string() || !expected) return false;
    const auto& given = auth->get_ref<const std::string&>();
    // Sizes are compared first because CRYPTO_memcmp reads the same count from both.
    return given.size() == expected->size() &&
           CRYPTO_memcmp(given.data(), expected->data(), given.size()) == 0;
}

}  // namespace zok
