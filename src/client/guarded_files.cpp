#include "client/guarded_files.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "sys/file_system.h"

namespace zok {

namespace {

// What the folders under the save folder hold, each read once: a batch may
// list a million files, and one look-up a file would keep the window
// waiting. Nothing is followed through a link, as when saving.
class SavedNames {
  public:
    explicit SavedNames(const std::filesystem::path& save_folder)
        : root_(file_system::open_folder(save_folder)) {}

    bool opened() const { return root_.is_open(); }

    bool holds(const SaveName& name) {
        std::string key;
        for (const std::string& folder : name.folders) key += folder + "/";
        auto found = folders_.find(key);
        if (found == folders_.end()) found = folders_.emplace(key, read(name.folders)).first;
        const Folder& folder = found->second;
        if (!folder.handle.is_open()) return false;
        if (folder.names) return folder.names->contains(file_system::name_key(name.file));
        // A folder that may not be listed is asked name by name.
        return file_system::entry_status(folder.handle, name.file).has_value();
    }

  private:
    struct Folder {
        FileHandle handle;  // none when the folder is missing or no folder
        // As the system compares them.
        std::optional<std::unordered_set<std::string>> names;
    };

    Folder read(const std::vector<std::string>& parts) const {
        Folder folder{file_system::duplicate(root_), std::nullopt};
        for (const std::string& part : parts) {
            folder.handle = file_system::open_subfolder(folder.handle, part);
            if (!folder.handle.is_open()) return folder;
        }
        if (const auto names = file_system::entry_names(folder.handle)) {
            folder.names.emplace();
            for (const std::string& name : *names)
                folder.names->insert(file_system::name_key(name));
        }
        return folder;
    }

    FileHandle root_;
    std::unordered_map<std::string, Folder> folders_;
};

}  // namespace

std::vector<GuardedFile> guarded_files(const std::filesystem::path& save_folder,
                                       const std::vector<ListedFile>& files, NameLayout layout) {
    SavedNames saved(save_folder);
    if (!saved.opened()) return {};
    std::vector<GuardedFile> guarded;
    std::unordered_set<std::string> taken;
    taken.reserve(files.size());
    for (const ListedFile& file : files) {
        if (!file.name) continue;
        const std::optional<SaveName> name = save_name(*file.name, layout);
        if (!name) continue;
        std::string place = place_of(*name);
        const bool replaces = !taken.insert(place).second || saved.holds(*name);
        if (replaces || is_hidden(*name)) guarded.push_back({std::move(place), replaces});
    }
    return guarded;
}

}  // namespace zok
