/*
 * Makes repeatable test data, where the same size and seed give the same bytes, and names and
 * lists the files that downloads leave in a folder.
 */
#include "client/test_data.h"

#include <algorithm>
#include <random>

namespace zok::test {

Bytes pattern_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    Bytes data(size);
    std::generate(data.begin(), data.end(),
                  [&engine] { return static_cast<std::uint8_t>(engine()); });
    return data;
}

Destination destination_in(const std::filesystem::path& folder, const std::string& name) {
    return SaveFolder(folder).destination({.folders = {}, .file = name});
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, so without the sort a comparison with a fixed list
    // could fail.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zok::test
