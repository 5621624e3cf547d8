#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zok {

// All text in the program is UTF-8, while a path made from or turned into a
// plain std::string takes the ANSI code page on Windows. These two keep
// paths in UTF-8 on every system.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

}  // namespace zok
