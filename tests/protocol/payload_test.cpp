/*
 * Checks that payloads are sealed and opened correctly however the stream is cut into pieces. The
 * known container is fed through openers and the known plain text through sealers, with in_pieces
 * doing the cutting and gathering the output for comparison. A sealer or opener is used in a fixed
 * order: pieces first, then finish, which yields the tag when sealing and reports a bad or
 * incomplete container when opening. The strong, masked and plain modes are each covered.
 */
#include "protocol/payload.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "protocol/crypto.h"
#include "protocol/known_answers.h"
#include "support/failure_of.h"

namespace zok {
namespace {

using test::KNOWN_CONTAINER;
using test::KNOWN_NONCE;
using test::KNOWN_PLAINTEXT;
using test::KNOWN_SALT;
using test::KNOWN_TOKEN;

// Derived on the first call and then shared, so tests that repeat over many cuts pay for the key
// derivation once.
const Key& known_key() {
    static const Key key = Crypto::derive_key(KNOWN_TOKEN, KNOWN_SALT);
    return key;
}

// These are bytes 32 to 47 of KNOWN_CONTAINER, after the 16-byte salt and the 16-byte nonce; the
// 20 bytes behind them are the ciphertext.
const Tag known_tag = test::array_from_hex<TAG_SIZE>("43026c1624601de5f895a513072bee84");

// Ways to cut a payload into pieces: their lengths, the last running to the
// end. Cuts fall inside the container header, on its end and after it.
const std::vector<std::vector<std::size_t>> cuts = {
    {}, {0}, {1}, {47}, {48}, {49}, {10, 20, 30}, {16, 32, 0, 1}, {60}, {1, 1, 1, 1, 1, 1, 1, 1},
};

std::string describe(const std::vector<std::size_t>& cut) {
    std::string text = "pieces of";
    for (const std::size_t length : cut) text += " " + std::to_string(length);
    return text + " and the rest";
}

// Hands the payload over in the cut's pieces and gathers what comes out.
template <typename Handle>
Bytes in_pieces(Bytes payload, const std::vector<std::size_t>& cut, Handle handle) {
    // The payload came by value, so a handler may change its pieces in place without touching the
    // caller's constant.
    Bytes out;
    std::span<std::uint8_t> rest(payload);
    const auto hand = [&](std::span<std::uint8_t> piece) {
        const std::span<const std::uint8_t> given = handle(piece);
        // Copied out at once, so the result does not depend on the returned span staying valid
        // after the next piece is handled.
        out.insert(out.end(), given.begin(), given.end());
    };
    for (const std::size_t length : cut) {
        // A cut may be longer than what is left: {60} on the 20-byte plain text takes 20 and
        // leaves an empty last piece.
        const std::size_t taken = std::min(length, rest.size());
        hand(rest.first(taken));
        rest = rest.subspan(taken);
    }
    // Runs even when nothing is left, so handlers also meet an empty final piece; for the cut {}
    // this is the whole payload.
    hand(rest);
    return out;
}

TEST(ContainerHeader, IsSaltNonceTag) {
    const EncodedContainerHeader encoded =
        encode_container_header({KNOWN_SALT, KNOWN_NONCE, known_tag});
    // The range compared is the 48 encoded bytes; the container's ciphertext beyond them is not
    // looked at.
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), KNOWN_CONTAINER.begin()));
    const ContainerHeader decoded =
        decode_container_header(std::span(KNOWN_CONTAINER).first<CONTAINER_HEADER_SIZE>());
    EXPECT_EQ(decoded.salt, KNOWN_SALT);
    EXPECT_EQ(decoded.nonce, KNOWN_NONCE);
    EXPECT_EQ(decoded.tag, known_tag);
}

TEST(PayloadOpener, OpensAContainerCutAnywhere) {
    for (const auto& cut : cuts) {
        SCOPED_TRACE(describe(cut));
        // Records each request for a key. Exactly one entry must remain at the end, even where the
        // salt itself arrives in several pieces, as with {10, 20, 30}.
        std::vector<Salt> salts;
        PayloadOpener opener = PayloadOpener::strong(
            [&salts](const Salt& salt) {
                salts.push_back(salt);
                return known_key();
            },
            KNOWN_CONTAINER.size());
        const Bytes opened = in_pieces(KNOWN_CONTAINER, cut, [&](std::span<std::uint8_t> piece) {
            return opener.open(piece);
        });
        opener.finish();
        EXPECT_EQ(opened, KNOWN_PLAINTEXT);
        EXPECT_EQ(salts, std::vector<Salt>{KNOWN_SALT}) << "one key, for the container's salt";
    }
}

TEST(PayloadOpener, DerivesTheKeyFromTheToken) {
    PayloadOpener opener =
        PayloadOpener::strong(password_keys(KNOWN_TOKEN), KNOWN_CONTAINER.size());
    // A copy, because the opener takes mutable bytes and KNOWN_CONTAINER is const.
    Bytes container = KNOWN_CONTAINER;
    const auto opened = opener.open(container);
    opener.finish();
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), KNOWN_PLAINTEXT);
}

TEST(PayloadOpener, ContainerWithoutItsWholeHeaderFails) {
    for (const std::size_t size : {0u, 1u, 47u}) {
        // Sizes below 48 fail when the opener is made, before any byte is given to it.
        const Failure failure =
            test::failure_of([size] { PayloadOpener::strong(password_keys(KNOWN_TOKEN), size); });
        EXPECT_EQ(failure.kind(), "InvalidTag") << size;
        EXPECT_EQ(failure.text(), "container shorter than its 48-byte header") << size;
    }
    // Announced whole, but it ended early.
    PayloadOpener opener =
        PayloadOpener::strong(password_keys(KNOWN_TOKEN), KNOWN_CONTAINER.size());
    Bytes part(KNOWN_CONTAINER.begin(), KNOWN_CONTAINER.begin() + 47);
    // With 47 of 48 header bytes there is nothing to decrypt yet, so open returns nothing and the
    // shortage shows in finish.
    EXPECT_TRUE(opener.open(part).empty());
    EXPECT_EQ(test::failure_of([&] { opener.finish(); }).kind(), "InvalidTag");
}

TEST(PayloadOpener, ChangedCiphertextFailsAtTheEnd) {
    Bytes container = KNOWN_CONTAINER;
    container.back() ^= 0x01;
    PayloadOpener opener = PayloadOpener::strong(password_keys(KNOWN_TOKEN), container.size());
    // Stands outside failure_of: the change must not be reported here. Output from open is
    // therefore unverified until finish has succeeded.
    opener.open(container);
    EXPECT_EQ(test::failure_of([&] { opener.finish(); }).kind(), "InvalidTag");
}

TEST(PayloadSealer, SealsPiecesAsTheContainerHoldsThem) {
    for (const auto& cut : cuts) {
        SCOPED_TRACE(describe(cut));
        PayloadSealer sealer = PayloadSealer::strong(known_key(), KNOWN_NONCE);
        const Bytes sealed = in_pieces(KNOWN_PLAINTEXT, cut, [&](std::span<std::uint8_t> piece) {
            // Sealing works in place, so the piece handed back to in_pieces already holds
            // ciphertext.
            sealer.seal(piece);
            return piece;
        });
        EXPECT_EQ(sealer.finish(), known_tag);
        EXPECT_EQ(sealed,
                  Bytes(KNOWN_CONTAINER.begin() + CONTAINER_HEADER_SIZE, KNOWN_CONTAINER.end()));
    }
}

TEST(PayloadMask, RunsOnAcrossPieces) {
    Bytes file(100);
    // The 100 bytes outrun the 64 characters of the token. The reference is masked in one go, so a
    // mask that started afresh with a piece would not match it.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 3);
    const Bytes masked = SimpleCrypto::xor_encrypt(file, KNOWN_TOKEN);
    for (const auto& cut : cuts) {
        SCOPED_TRACE(describe(cut));
        PayloadSealer sealer = PayloadSealer::masked(KNOWN_TOKEN);
        EXPECT_EQ(in_pieces(file, cut,
                            [&](std::span<std::uint8_t> piece) {
                                sealer.seal(piece);
                                return piece;
                            }),
                  masked);
        // Masking has no tag to give, unlike the strong mode.
        EXPECT_EQ(sealer.finish(), std::nullopt);
        PayloadOpener opener = PayloadOpener::masked(KNOWN_TOKEN);
        EXPECT_EQ(in_pieces(masked, cut,
                            [&](std::span<std::uint8_t> piece) { return opener.open(piece); }),
                  file);
        opener.finish();
    }
}

TEST(PayloadOpener, PlainBytesStayAsTheyAre) {
    // One opener serves all the cuts in turn and is finished once, since plain bytes pass through
    // with no header or position to track.
    PayloadOpener opener = PayloadOpener::plain();
    for (const auto& cut : cuts) {
        EXPECT_EQ(in_pieces(KNOWN_CONTAINER, cut,
                            [&](std::span<std::uint8_t> piece) { return opener.open(piece); }),
                  KNOWN_CONTAINER);
    }
    opener.finish();
}

}  // namespace
}  // namespace zok
