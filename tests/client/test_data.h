#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "client/save_folder.h"
#include "support/bytes_text.h"

namespace zok::test {

// Bytes that differ from file to file and from place to place within one,
// so a misplaced or repeated piece shows.
Bytes pattern_bytes(std::size_t size, unsigned seed = 1);

// A download's destination: the file `name` directly in folder.
Destination destination_in(const std::filesystem::path& folder, const std::string& name);

// The names in a folder, sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

}  // namespace zok::test
