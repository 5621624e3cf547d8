#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/crypto.h"

namespace zok::test {

// Known answers of payload protection, computed with independent
// implementations (PBKDF2-HMAC-SHA1 and AES-GCM of another library).

inline Bytes from_hex(std::string_view hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
    const Bytes bytes = from_hex(hex);
    std::array<std::uint8_t, N> array{};
    std::copy_n(bytes.begin(), N, array.begin());
    return array;
}

// The token of the password "secret".
inline constexpr std::string_view KNOWN_TOKEN =
    "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
inline const Salt KNOWN_SALT = array_from_hex<SALT_SIZE>("000102030405060708090a0b0c0d0e0f");
inline const Nonce KNOWN_NONCE = array_from_hex<NONCE_SIZE>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
// "ZOK 転送テスト\n" in UTF-8
inline const Bytes KNOWN_PLAINTEXT = from_hex("5a4f4b20e8bba2e98081e38386e382b9e383880a");
// The plain text sealed under the token with the salt and nonce above.
inline const Bytes KNOWN_CONTAINER = from_hex(
    "000102030405060708090a0b0c0d0e0fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
    "43026c1624601de5f895a513072bee8410e9afad0330e6749ad3fc75503a9f5557f0e7e5");

}  // namespace zok::test
