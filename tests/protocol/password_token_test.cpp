/*
 * Pins down how a password becomes a token and how a request's "auth" value is compared with it.
 * Fixed digests check password_token, and an empty password must give no token. The later cases
 * hand token_matches JSON values of several types, and expect a match for the identical string
 * alone.
 */
#include "protocol/password_token.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zok {
namespace {

struct TokenCase {
    const char* password;
    const char* token;
};

// googletest finds this overload by argument-dependent lookup and shows a parameter with it, in
// place of a dump of the struct's bytes.
void PrintTo(const TokenCase& token_case, std::ostream* out) { *out << token_case.token; }

class PasswordToken : public testing::TestWithParam<TokenCase> {};

TEST_P(PasswordToken, IsTheLowercaseHexSha256OfTheUtf8Bytes) {
    EXPECT_EQ(password_token(GetParam().password), GetParam().token);
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, PasswordToken,
    testing::Values(
        TokenCase{"password", "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7"},
        TokenCase{"a", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
        TokenCase{" ", "36a9e7f1c95b82ffb99743e0c5c4ce95d83c9a430aac59f84ef3cbfab6145068"},
        TokenCase{"パスワード",
                  "d8b076148c939d9d2d6eb60458969c486794a4c0fcf0632be58fa5bf6d15aafa"}));

TEST(PasswordToken, EmptyPasswordHasNone) { EXPECT_EQ(password_token(""), std::nullopt); }

const std::string expected_token =
    "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7";

struct AuthCase {
    const char* name;
    std::optional<Json> auth;  // nothing: the request has no "auth"
    bool matches;
};

void PrintTo(const AuthCase& auth_case, std::ostream* out) { *out << auth_case.name; }

class TokenMatches : public testing::TestWithParam<AuthCase> {};

TEST_P(TokenMatches, OnlyTheSameStringMatches) {
    const auto& auth = GetParam().auth;
    // An absent optional becomes a null pointer, which keeps a missing "auth" apart from a JSON
    // null held in the optional.
    EXPECT_EQ(token_matches(auth ? &*auth : nullptr, expected_token), GetParam().matches);
}

// The near misses stay as close as they can: substr(1) leaves 63 of the 64 characters, and the
// last-character case keeps 63 and puts 9 where the token ends in 8.
INSTANTIATE_TEST_SUITE_P(
    Values, TokenMatches,
    testing::Values(
        AuthCase{"right_token", Json(expected_token), true},
        AuthCase{"missing", std::nullopt, false}, AuthCase{"null", Json(nullptr), false},
        AuthCase{"number", Json(12345), false},
        AuthCase{"array_of_the_token", Json::array({expected_token}), false},
        AuthCase{"empty_string", Json(""), false},
        AuthCase{"uppercase",
                 Json("5E884898DA28047151D0E56F8DC6292773603D0D6AABBDD62A11EF721D1542D8"), false},
        AuthCase{"one_character_short", Json(expected_token.substr(1)), false},
        AuthCase{"one_character_more", Json(expected_token + "0"), false},
        AuthCase{"last_character_differs", Json(expected_token.substr(0, 63) + "9"), false},
        AuthCase{"the_password_itself", Json("password"), false}),
    [](const auto& name_info) { return std::string(name_info.param.name); });

// "", null and a null pointer all look like "no token", yet none of them may count as equal to an
// absent one.
TEST(TokenMatches, NothingMatchesWhenThereIsNoToken) {
    const Json empty("");
    const Json null(nullptr);
    EXPECT_FALSE(token_matches(&empty, std::nullopt));
    EXPECT_FALSE(token_matches(&null, std::nullopt));
    EXPECT_FALSE(token_matches(nullptr, std::nullopt));
}

}  // namespace
}  // namespace zok
