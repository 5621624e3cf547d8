#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire_json.h"

namespace zok {

// The password token: the SHA-256 digest of the password's UTF-8 bytes as 64
// lowercase hexadecimal characters; nothing for an empty password.
std::optional<std::string> password_token(std::string_view password);

// Whether a request's "auth" value is the expected token. Only a string can
// match, and the comparison takes the same time wherever the texts differ.
bool token_matches(const Json* auth, const std::optional<std::string>& expected);

}  // namespace zok
