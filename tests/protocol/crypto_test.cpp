/*
 * Checks the two ways of protecting payload bytes under a token: a salted, authenticated container
 * and a repeated XOR mask. Fixed salts, nonces and expected bytes pin the formats, while round
 * trips cover the calls that choose their own salt and nonce. A changed, cut or foreign container
 * has to end in a Failure of kind InvalidTag. The AesGcm tests pass data through update in order,
 * after which a finish call produces or checks the tag.
 */
#include "protocol/crypto.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "protocol/crypto_container.h"
#include "protocol/digest.h"
#include "protocol/known_answers.h"
#include "support/bytes_text.h"
#include "support/failure_of.h"

namespace zok {
namespace {

// Known answers of other libraries; see known_answers.h.
using test::array_from_hex;
using test::from_hex;

constexpr std::string_view token = test::KNOWN_TOKEN;
const Salt salt = test::KNOWN_SALT;
const Nonce nonce = test::KNOWN_NONCE;
const Bytes plaintext = test::KNOWN_PLAINTEXT;
const Bytes known_container = test::KNOWN_CONTAINER;

TEST(Crypto, IsAvailableHere) {
    EXPECT_TRUE(CRYPTO_AVAILABLE);
    EXPECT_EQ(default_payload_mode(), PayloadMode::strong);
}

TEST(Crypto, DeriveKeyIsPbkdf2HmacSha1With100000Iterations) {
    EXPECT_EQ(Crypto::derive_key(token, salt),
              array_from_hex<KEY_SIZE>(
                  "b30be6fc28e1cb336aa2fa0a73936b2b6908e65e7ae70c2acc244a927c2675d0"));
    EXPECT_EQ(Crypto::derive_key("password",
                                 array_from_hex<SALT_SIZE>("73616c7473616c7473616c7473616c74")),
              array_from_hex<KEY_SIZE>(
                  "3fbddb2818f358b664c738c8012042c4cf73c49526ffa5ebcf097349aac67b59"));
}

TEST(Crypto, ContainerIsSaltNonceTagCiphertextUnderA16ByteNonce) {
    // seal_container takes the salt and nonce as arguments, so its output can be compared byte for
    // byte. decrypt needs the token alone because it reads both from the container.
    EXPECT_EQ(detail::seal_container(plaintext, token, salt, nonce), known_container);
    EXPECT_EQ(Crypto::decrypt(known_container, token), plaintext);
}

TEST(Crypto, EmptyFileGivesA48ByteContainer) {
    // With no ciphertext, only 16 bytes of salt, 16 of nonce and 16 of tag remain: the first 32
    // expected bytes are the inputs, the last 16 the tag.
    EXPECT_EQ(detail::seal_container({}, token, salt, nonce),
              from_hex("000102030405060708090a0b0c0d0e0fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                       "f47434f4f21740ebcada9746dc294cae"));
    const Bytes container = Crypto::encrypt({}, token);
    EXPECT_EQ(container.size(), 48u);
    EXPECT_EQ(Crypto::decrypt(container, token), Bytes{});
}

TEST(Crypto, EachEncryptionIsFreshAndDecrypts) {
    const Bytes first = Crypto::encrypt(plaintext, token);
    const Bytes second = Crypto::encrypt(plaintext, token);
    ASSERT_EQ(first.size(), plaintext.size() + 48);
    ASSERT_EQ(second.size(), plaintext.size() + 48);
    EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16))
        << "same salt";
    // The nonce is compared apart from the salt, so that a differing salt cannot hide a repeated
    // nonce.
    EXPECT_NE(Bytes(first.begin() + 16, first.begin() + 32),
              Bytes(second.begin() + 16, second.begin() + 32))
        << "same nonce";
    EXPECT_EQ(Crypto::decrypt(first, token), plaintext);
    EXPECT_EQ(Crypto::decrypt(second, token), plaintext);
}

void expect_invalid_tag(const Bytes& container, std::string_view password) {
    const Failure failure = test::failure_of([&] { Crypto::decrypt(container, password); });
    EXPECT_EQ(failure.kind(), "InvalidTag") << failure.text();
}

struct FlipCase {
    const char* name;
    std::size_t position;
};

void PrintTo(const FlipCase& flip, std::ostream* out) { *out << flip.name; }

class CryptoTampered : public testing::TestWithParam<FlipCase> {};

TEST_P(CryptoTampered, FailsWithInvalidTag) {
    Bytes container = known_container;
    // One flipped bit is enough: in the salt it changes the key, in the nonce the key stream, and
    // in the tag or ciphertext the comparison itself.
    container[GetParam().position] ^= 0x01;
    expect_invalid_tag(container, token);
}

// The positions are the first and last byte of each field: salt 0 to 15, nonce 16 to 31, tag 32 to
// 47, ciphertext from 48. Index 48 + 19 = 67 needs a known container of at least 68 bytes.
INSTANTIATE_TEST_SUITE_P(Bytes, CryptoTampered,
                         testing::Values(FlipCase{"salt_first", 0}, FlipCase{"salt_last", 15},
                                         FlipCase{"nonce_first", 16}, FlipCase{"nonce_last", 31},
                                         FlipCase{"tag_first", 32}, FlipCase{"tag_last", 47},
                                         FlipCase{"ciphertext_first", 48},
                                         FlipCase{"last_byte", 48 + 19}),
                         [](const auto& name_info) { return std::string(name_info.param.name); });

TEST(Crypto, ContainerShorterThanItsHeaderFails) {
    // 47 is one byte short of the 48 bytes that salt, nonce and tag take together.
    for (const std::size_t size : {0u, 1u, 16u, 32u, 47u}) {
        expect_invalid_tag(Bytes(known_container.begin(),
                                 known_container.begin() + static_cast<std::ptrdiff_t>(size)),
                           token);
    }
}

TEST(Crypto, OtherTokenOrUnprotectedBytesFail) {
    expect_invalid_tag(known_container,
                       "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8");
    // This text has 55 bytes, more than the 48-byte header, so it is long enough to be split into
    // fields and fails on the tag.
    expect_invalid_tag(test::bytes_of("these bytes were never protected, only sent as they are"),
                       token);
}

TEST(Crypto, CutOrExtendedContainerFails) {
    expect_invalid_tag(Bytes(known_container.begin(), known_container.end() - 1), token);
    Bytes longer = known_container;
    longer.push_back(0);
    expect_invalid_tag(longer, token);
}

TEST(SimpleCrypto, MasksWithTheRepeatedSha256OfThePassword) {
    Bytes data(40);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const Bytes masked = SimpleCrypto::xor_encrypt(data, token);
    EXPECT_EQ(masked, from_hex("3d90b78600a3ca3d1d990fe5771bc9a1402db4bf3e7f2a9e202e12273f769855"
                               "1db097a62083ea1d"));
    const Sha256Digest key = sha256(as_bytes(token));
    // The 32-byte digest starts over at index 32: data[32] is 0x20 and key[0] is 0x3d, as the
    // first masked byte shows, which gives 0x1d.
    EXPECT_EQ(masked[32], data[32] ^ key[0]);
    EXPECT_EQ(SimpleCrypto::xor_decrypt(masked, token), data);
}

TEST(SimpleCrypto, RoundTripsAnyLength) {
    // Lengths on both sides of the 32-byte digest; 1000 bytes take 31 whole digests and 8 bytes of
    // the next.
    for (const std::size_t size : {0u, 1u, 31u, 32u, 33u, 1000u}) {
        Bytes data(size, 0xA5);
        EXPECT_EQ(SimpleCrypto::xor_decrypt(SimpleCrypto::xor_encrypt(data, token), token), data);
        EXPECT_EQ(SimpleCrypto::xor_encrypt(data, token).size(), size);
    }
}

struct ModeCase {
    PayloadMode mode;
    std::uint64_t overhead;
};

void PrintTo(const ModeCase& mode_case, std::ostream* out) {
    *out << (mode_case.mode == PayloadMode::strong ? "strong" : "fallback");
}

class PayloadProtection : public testing::TestWithParam<ModeCase> {};

TEST_P(PayloadProtection, ProtectsToItsSizeAndBack) {
    const PayloadMode mode = GetParam().mode;
    const Bytes file = test::bytes_of("file bytes\x00\xff with a NUL");
    const Bytes protected_bytes = protect(mode, file, token);
    EXPECT_EQ(protected_bytes.size(), protected_size(mode, file.size()));
    EXPECT_EQ(protected_size(mode, file.size()), file.size() + GetParam().overhead);
    EXPECT_NE(protected_bytes, file);
    EXPECT_EQ(unprotect(mode, protected_bytes, token), file);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PayloadProtection,
    testing::Values(ModeCase{PayloadMode::strong, 48}, ModeCase{PayloadMode::fallback, 0}),
    [](const auto& name_info) {
        return std::string(name_info.param.mode == PayloadMode::strong ? "strong" : "fallback");
    });

TEST(PayloadProtection, FallbackIsTheMaskAndStrongTheContainer) {
    // The mask has no random part, so protect can be compared with it directly. The container gets
    // a fresh salt and nonce on each call, so strong mode is checked through unprotect on the
    // known bytes.
    EXPECT_EQ(protect(PayloadMode::fallback, plaintext, token),
              SimpleCrypto::xor_encrypt(plaintext, token));
    EXPECT_EQ(unprotect(PayloadMode::strong, known_container, token), plaintext);
}

const Key stream_key =
    array_from_hex<KEY_SIZE>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes stream_ciphertext = from_hex(
    "29a932a407ebe042f8dc56e1ba4ae8fcf13fc2f1f1a2cc0856a0d376defbf35b"
    "ef7b179b6ad5b2a9f52b19922f7cf2bc4960c60abb73d0a56dabe7c406cb1555");
const Tag stream_tag = array_from_hex<TAG_SIZE>("252862f2f4d90b79a05e9827b6a9951c");

Bytes stream_plaintext() {
    Bytes data(64);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

TEST(AesGcm, PiecesGiveTheSameResultAsOneCall) {
    const Bytes data = stream_plaintext();
    // Each list adds up to 64. The pieces end inside and on the edges of the 16-byte AES blocks,
    // and the zeros show that an empty update changes nothing. The first list spells out its type
    // because the loop deduces the element type from it.
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{64}, {1, 15, 16, 17, 15}, {0, 33, 0, 31}}) {
        Bytes sealed(data.size());
        AesGcm sealer(stream_key, nonce, AesGcm::Direction::encrypt);
        std::size_t at = 0;
        for (const std::size_t piece : pieces) {
            sealer.update(std::span(data).subspan(at, piece), std::span(sealed).subspan(at, piece));
            at += piece;
        }
        EXPECT_EQ(sealed, stream_ciphertext);
        EXPECT_EQ(sealer.finish_encrypt(), stream_tag);
    }
}

TEST(AesGcm, DecryptsInPlaceAndChecksTheTag) {
    Bytes buffer = stream_ciphertext;
    AesGcm opener(stream_key, nonce, AesGcm::Direction::decrypt);
    // Input and output are the same memory. The first piece ends at byte 10, inside an AES block,
    // so the second has to go on in the middle of the key stream.
    opener.update(std::span(buffer).first(10), std::span(buffer).first(10));
    opener.update(std::span(buffer).subspan(10), std::span(buffer).subspan(10));
    opener.finish_decrypt(stream_tag);
    EXPECT_EQ(buffer, stream_plaintext());

    Tag wrong = stream_tag;
    // Only the top bit of the last byte differs, so a comparison that stops short of 16 bytes
    // would miss it.
    wrong[15] ^= 0x80;
    AesGcm doubter(stream_key, nonce, AesGcm::Direction::decrypt);
    Bytes ignored(stream_ciphertext.size());
    doubter.update(stream_ciphertext, ignored);
    EXPECT_EQ(test::failure_of([&] { doubter.finish_decrypt(wrong); }).kind(), "InvalidTag");
}

}  // namespace
}  // namespace zok
