#pragma once

#include <span>
#include <string_view>

#include "base/bytes.h"
#include "protocol/crypto.h"

namespace zok::detail {

// Builds the strong-mode container with the salt and nonce it is given.
// Crypto::encrypt draws both fresh from the secure source for every
// container; only tests that need a known container choose them.
Bytes seal_container(std::span<const std::uint8_t> data, std::string_view password,
                     const Salt& salt, const Nonce& nonce);

}  // namespace zok::detail
