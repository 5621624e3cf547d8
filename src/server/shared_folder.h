#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zok {

struct ListingEntry {
    std::string name;  // relative to the shared folder, "/" between its parts
    std::uintmax_t size = 0;
};

// Every regular file under the folder (links to files included, with their
// target's size), depth first: a folder's files before its subfolders', each
// folder in the order the file system gives. Links to folders are not
// followed, and folders that cannot be read are left out. A folder that is
// missing or not a folder lists nothing.
std::vector<ListingEntry> list_shared_files(const std::filesystem::path& folder);

}  // namespace zok
