#pragma once

#include <string_view>

namespace zok {

// The order people read names in: a run of digits counts as its number
// ("a2" before "a10"), ASCII letters without their case, anything else by
// its UTF-8 bytes; names equal so far in that way fall back to their bytes.
bool in_name_order(std::string_view a, std::string_view b);

}  // namespace zok
