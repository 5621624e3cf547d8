/*
 * Turns a checked name into an opened folder and a file name, walking down from the save folder
 * one handle at a time. destination() creates what is missing on the way, while holds() only
 * looks. Working from handles means that a path changed meanwhile cannot redirect a later step.
 */
#include "client/save_folder.h"

#include <cerrno>

#include "base/failure.h"
#include "sys/file_system.h"

namespace zok {

namespace {

FileHandle checked(FileHandle handle) {
    if (!handle.is_open()) throw system_failure(file_system::last_error());
    return handle;
}

FileHandle subfolder(const FileHandle& parent, const std::string& part) {
    // An existing entry is no error, whether it was there before or appeared just now; opening it
    // decides whether it is usable.
    if (!file_system::make_folder(parent, part)) {
        const int error_number = file_system::last_error();
        if (error_number != EEXIST) throw system_failure(error_number);
    }
    // Whatever stands under that name now, a link is never followed.
    return checked(file_system::open_subfolder(parent, part));
}

}  // namespace

SaveFolder::SaveFolder(const std::filesystem::path& path)
    : folder_(checked(file_system::open_folder(path))) {}

Destination SaveFolder::destination(const SaveName& name) const {
    FileHandle folder = checked(file_system::duplicate(folder_));
    for (const std::string& part : name.folders) {
        folder = subfolder(folder, part);
    }
    return {std::move(folder), name.file};
}

bool SaveFolder::holds(const SaveName& name) const {
    FileHandle folder;
    const FileHandle* inside = &folder_;
    for (const std::string& part : name.folders) {
        // The subfolder is opened from the old handle before the assignment replaces it, so inside
        // may already point at folder.
        folder = file_system::open_subfolder(*inside, part);
        if (!folder.is_open()) return false;
        inside = &folder;
    }
    return file_system::entry_status(*inside, name.file).has_value();
}

std::optional<Destination> resolve_destination(const std::filesystem::path& save_folder,
                                               const std::string& name, NameLayout layout,
                                               NameRules rules) {
    // A refused name returns before the save folder is even opened.
    const std::optional<SaveName> parts = save_name(name, layout, rules);
    if (!parts) return std::nullopt;
    return SaveFolder(save_folder).destination(*parts);
}

}  // namespace zok
