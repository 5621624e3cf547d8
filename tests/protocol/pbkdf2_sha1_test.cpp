/*
 * Checks pbkdf2_hmac_sha1 in two ways: against published answers, and against OpenSSL over a grid
 * of password, salt and output lengths. Each input runs on both the fastest and the portable
 * engine, so a fault in one of them shows up on its own. The two helpers at the top wrap the
 * function under test and the OpenSSL reference in the same shape, returning the derived bytes for
 * direct comparison.
 */
#include "protocol/pbkdf2_sha1.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/bytes.h"
#include "known_answers.h"

namespace zok {
namespace {

// The size of the output buffer is what tells the function how many bytes to derive.
Bytes derived(std::string_view password, std::string_view salt, std::uint32_t iterations,
              std::size_t length, Sha1Engine engine = Sha1Engine::fastest) {
    Bytes output(length);
    pbkdf2_hmac_sha1(as_bytes(password), as_bytes(salt), iterations, output, engine);
    return output;
}

Bytes openssl_derived(std::string_view password, std::string_view salt, std::uint32_t iterations,
                      std::size_t length) {
    Bytes output(length);
    // OpenSSL returns 1 on success. EXPECT is used because googletest's ASSERT macros return
    // without a value and so cannot stand in a function that returns Bytes.
    EXPECT_EQ(
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), as_bytes(salt).data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha1(),
                          static_cast<int>(length), output.data()),
        1);
    return output;
}

struct KnownAnswer {
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    // Also sets the length to derive: 40 hex digits ask for 20 bytes.
    std::string hex;
};

// RFC 6070's vectors (but the one of 2^24 iterations), and the first two
// again at 32 bytes, the length of a key.
TEST(Pbkdf2HmacSha1, GivesRfc6070sAnswers) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes: "pass\0word"s has 9 characters, while a plain literal
    // would end after "pass". The 32-byte answers begin with the 20-byte ones, because PBKDF2
    // computes each 20-byte block independently of the requested length.
    const KnownAnswer answers[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"pass\0word"s, "sa\0lt"s, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
        {"password", "salt", 1, "0c646f191080a7e5022067409a3a7fd53c9db26a13109dbeddcf5de3d2355331"},
        {"password", "salt", 2, "ea664ca83fb6c6b7384ca2f88ce69f2149cefcfe77fc16b971906f76efa15c0d"},
    };
    for (const KnownAnswer& answer : answers) {
        const Bytes expected = test::from_hex(answer.hex);
        for (const Sha1Engine engine : {Sha1Engine::fastest, Sha1Engine::portable}) {
            EXPECT_EQ(
                derived(answer.password, answer.salt, answer.iterations, expected.size(), engine),
                expected)
                << answer.password << " / " << answer.salt << " / " << answer.iterations;
        }
    }
}

// Passwords around the block size (hashed first beyond it), salts around
// the lengths where SHA-1's padding needs a second block, outputs of whole
// and partial digests, on both engines (the fastest is the portable one on a
// processor without SHA instructions).
TEST(Pbkdf2HmacSha1, MatchesOpenSsl) {
    for (const std::size_t password_length :
         std::initializer_list<std::size_t>{0u, 1u, 63u, 64u, 65u, 200u}) {
        // HMAC hashes the salt followed by a 4-byte block index, and SHA-1 padding needs at least
        // 9 bytes more. A salt of 51 gives 51 + 4 + 9 = 64 and just fits one block; 52 spills into
        // another.
        for (const std::size_t salt_length :
             std::initializer_list<std::size_t>{0u, 1u, 16u, 51u, 52u, 55u, 56u, 64u, 119u, 120u}) {
            // A digest has 20 bytes, so 32 takes one and 12 bytes of a second, and 41 takes two
            // and a single byte of a third.
            for (const std::size_t output_length :
                 std::initializer_list<std::size_t>{1u, 20u, 32u, 41u}) {
                std::string password(password_length, '\0');
                std::string salt(salt_length, '\0');
                for (std::size_t i = 0; i < password.size(); ++i) {
                    // The patterns include zero bytes and bytes above 127 (the salt starts with
                    // 0), so an implementation that stopped at a terminator or extended a sign
                    // would differ from OpenSSL.
                    password[i] = static_cast<char>(i * 7 + 1);
                }
                for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<char>(i * 13);
                for (const std::uint32_t iterations : {1u, 3u, 1000u}) {
                    const Bytes expected =
                        openssl_derived(password, salt, iterations, output_length);
                    for (const Sha1Engine engine : {Sha1Engine::fastest, Sha1Engine::portable}) {
                        EXPECT_EQ(derived(password, salt, iterations, output_length, engine),
                                  expected)
                            << "password " << password_length << ", salt " << salt_length
                            << ", output " << output_length << ", iterations " << iterations
                            << (engine == Sha1Engine::portable ? ", portable" : "");
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace zok
