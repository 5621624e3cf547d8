#include "server/shared_folder.h"

#include <algorithm>
#include <optional>

#include "server/shared_file.h"
#include "sys/file_handle.h"
#include "sys/file_system.h"

namespace zok {

namespace fs = std::filesystem;

namespace {

// Walks the folder by handle, one name at a time, so that a subfolder
// swapped for a link meanwhile is never entered: what is listed lies
// beneath the folder.
class ListingWalk {
  public:
    explicit ListingWalk(const fs::path& folder) : folder_(folder) {}

    // `relative` is the folder's path beneath the shared one, "/" between
    // its names, empty for the shared folder itself.
    void walk(const FileHandle& directory, const std::string& relative) {
        const std::optional<std::vector<std::string>> names = file_system::entry_names(directory);
        if (!names) return;
        std::vector<std::string> subfolders;
        for (const std::string& name : *names) {
            const std::string path = relative.empty() ? name : relative + "/" + name;
            const std::optional<file_system::Status> status =
                file_system::entry_status(directory, name);
            if (!status) continue;
            switch (status->kind) {
                case file_system::Kind::folder:
                    subfolders.push_back(name);
                    break;
                case file_system::Kind::regular_file:
                    entries_.push_back({listing_name(path), status->size});
                    break;
                case file_system::Kind::link:
                    // Listed with its target's size when it leads to a file
                    // that would be sent; a link to a folder is not followed.
                    if (const auto size = linked_file_size(path)) {
                        entries_.push_back({listing_name(path), *size});
                    }
                    break;
                case file_system::Kind::other:
                    break;
            }
        }
        for (const std::string& name : subfolders) {
            const FileHandle subfolder = file_system::open_subfolder(directory, name);
            if (subfolder.is_open())
                walk(subfolder, relative.empty() ? name : relative + "/" + name);
        }
    }

    std::vector<ListingEntry> take_entries() { return std::move(entries_); }

  private:
    // On a system that parts names with "\" too, a name holds none; where it
    // may, a caller still sees "/" between parts only.
    static std::string listing_name(std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    }

    std::optional<std::uint64_t> linked_file_size(const std::string& path) const {
        try {
            const SharedFile file = open_shared_file(folder_, path);
            if (file.found != SharedFile::Found::file) return std::nullopt;
            const std::optional<file_system::Status> status = file_system::status(file.file);
            if (!status) return std::nullopt;
            return status->size;
        } catch (const std::exception&) {
            // What could not be sent is not listed either.
            return std::nullopt;
        }
    }

    const fs::path& folder_;
    std::vector<ListingEntry> entries_;
};

}  // namespace

std::vector<ListingEntry> list_shared_files(const fs::path& folder) {
    const FileHandle root = file_system::open_folder(folder);
    if (!root.is_open()) return {};
    ListingWalk walk(folder);
    walk.walk(root, "");
    return walk.take_entries();
}

}  // namespace zok
