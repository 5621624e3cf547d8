#pragma once

#include <string>

namespace zok {

// UTF-8 as the UTF-16 that the wide Windows calls take.
std::wstring wide(const std::string& text);

}  // namespace zok
