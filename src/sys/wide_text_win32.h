#pragma once

#include <string>
#include <string_view>

namespace zok {

// UTF-8 as the UTF-16 that the wide Windows calls take.
std::wstring wide(const std::string& text);
// What a wide Windows call gave back, as UTF-8.
std::string narrow(std::wstring_view text);

}  // namespace zok
