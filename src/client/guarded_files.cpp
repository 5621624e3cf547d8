#include "client/guarded_files.h"

#include <exception>
#include <optional>
#include <unordered_set>

#include "client/save_folder.h"

namespace zok {

namespace {

std::string place_of(const SaveName& name) {
    std::string place;
    for (const std::string& folder : name.folders) place += folder + "/";
    return place + name.file;
}

}  // namespace

std::vector<GuardedFile> guarded_files(const std::filesystem::path& save_folder,
                                       const std::vector<ListedFile>& files, NameLayout layout) {
    std::optional<SaveFolder> folder;
    try {
        folder.emplace(save_folder);
    } catch (const std::exception&) {
        return {};
    }
    std::vector<GuardedFile> guarded;
    std::unordered_set<std::string> taken;
    for (const ListedFile& file : files) {
        if (!file.name) continue;
        const std::optional<SaveName> name = save_name(*file.name, layout);
        if (!name) continue;
        std::string place = place_of(*name);
        const bool replaces = !taken.insert(place).second || folder->holds(*name);
        if (replaces || is_hidden(*name)) guarded.push_back({std::move(place), replaces});
    }
    return guarded;
}

}  // namespace zok
