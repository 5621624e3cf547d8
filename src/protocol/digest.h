/*
 * Declares a one-shot SHA-256 whose 32-byte result is returned by value.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace zok {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace zok
