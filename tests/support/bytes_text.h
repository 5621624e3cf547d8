#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zok::test {

// Copies between bytes and text, for comparing what travelled with what was
// meant.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text_of(std::span<const std::uint8_t> bytes) {
    return std::string(as_text(bytes));
}

}  // namespace zok::test
