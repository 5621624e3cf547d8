#include "server/shared_folder.h"

#include <algorithm>
#include <system_error>

#include "base/path_text.h"

namespace zok {

namespace fs = std::filesystem;

namespace {

std::string listing_name(const fs::path& relative) {
    std::string name = utf8_of(relative);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

void walk(const fs::path& directory, const fs::path& relative, std::vector<ListingEntry>& entries) {
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) return;
    std::vector<ListingEntry> files;
    std::vector<fs::path> subfolders;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        const fs::directory_entry& entry = *it;
        const fs::path name = relative / entry.path().filename();
        std::error_code entry_error;
        const fs::file_status status = entry.status(entry_error);
        if (fs::is_directory(status)) {
            if (!entry.is_symlink(entry_error)) subfolders.push_back(name);
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        const std::uintmax_t size = entry.file_size(entry_error);
        if (entry_error) continue;
        files.push_back({listing_name(name), size});
    }
    // A folder whose reading broke off midway is left out, as one that
    // could not be opened.
    if (error) return;
    entries.insert(entries.end(), files.begin(), files.end());
    for (const fs::path& subfolder : subfolders) {
        walk(directory / subfolder.filename(), subfolder, entries);
    }
}

}  // namespace

std::vector<ListingEntry> list_shared_files(const fs::path& folder) {
    std::vector<ListingEntry> entries;
    walk(folder, {}, entries);
    return entries;
}

}  // namespace zok
