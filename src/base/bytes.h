#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zok {

using Bytes = std::vector<std::uint8_t>;

// The same memory seen as bytes or as text, without a copy.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace zok
