#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/failure.h"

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

struct SharedPath {
    std::filesystem::path path;  // absolute, links followed as far as it exists
    bool inside = false;         // the folder itself or something under it
};

// Joins the folder and a requested name (an absolute name replaces the
// folder), resolves both, and tells whether the result stays in the folder.
// Throws Failure when the file system refuses to resolve the path.
SharedPath resolve_shared_path(const std::filesystem::path& folder, std::string_view name);

// "[Errno 13] Permission denied: '/some/path'", with the kind of the error.
Failure path_failure(int error_number, const std::filesystem::path& path);

}  // namespace zok
