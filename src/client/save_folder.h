#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "client/save_name.h"
#include "sys/file_handle.h"

namespace zok {

// A downloaded file's place: the opened folder it goes in and its name there.
// Whatever happens to the path that led to the folder, the file is created
// and renamed through this handle.
struct Destination {
    FileHandle folder;
    std::string file_name;
    // Whether the saved file may take the place of whatever has its name;
    // when not, saving it fails with FileExistsError.
    bool may_replace = true;
};

// The folder downloads are saved under. Its own path is the user's and may
// pass through links; below it, nothing is reached through a link.
class SaveFolder {
  public:
    explicit SaveFolder(const std::filesystem::path& path);

    // Creates the name's missing folders one level at a time and opens each
    // without following a link, so a link, or anything other than a folder,
    // where a folder should be fails.
    Destination destination(const SaveName& name) const;

    // Whether anything, a link included, has the name's place already. Only
    // looks: a folder on the way that is missing, or is not a folder, holds
    // nothing.
    bool holds(const SaveName& name) const;

  private:
    FileHandle folder_;
};

// The name under the save folder at save_folder in one call: nothing when the
// name is refused; a Failure when the file system stands in the way.
std::optional<Destination> resolve_destination(const std::filesystem::path& save_folder,
                                               const std::string& name, NameLayout layout,
                                               NameRules rules = HOST_NAME_RULES);

}  // namespace zok
