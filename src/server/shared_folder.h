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

// Every regular file beneath the folder, depth first: a folder's files before
// its subfolders', each folder in the order the file system gives. A link is
// listed, with its target's size, when it leads to a regular file inside the
// folder (one that a download of its name would send); links to folders are
// not followed, and folders that cannot be read are left out. The walk goes
// by handle, so a folder swapped for a link meanwhile never leads out. A
// folder that is missing or not a folder lists nothing.
std::vector<ListingEntry> list_shared_files(const std::filesystem::path& folder);

}  // namespace zok
