#pragma once

#include <cstdint>
#include <vector>

namespace zok {

using Bytes = std::vector<std::uint8_t>;

}  // namespace zok
