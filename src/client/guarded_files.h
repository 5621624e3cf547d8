#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "client/listing.h"
#include "client/save_name.h"

namespace zok {

// What a download batch does with a guarded file: one whose saving would
// replace what already has its place under the save folder, or that lies
// hidden there. A server chooses the names, so such a file is saved only
// when its user said so.
enum class GuardedFiles { skip, save };

struct GuardedFile {
    // Its place under the save folder, the parts joined by "/".
    std::string place;
    // Whether something has that place already, or an earlier file of the
    // batch takes it; otherwise the file is only hidden.
    bool replaces = false;
};

// The guarded files of a batch, in its order. Entries without a name, or
// whose name is refused, are left to the batch, and so is a save folder that
// cannot be opened: the batch tells why each of its files fails.
std::vector<GuardedFile> guarded_files(const std::filesystem::path& save_folder,
                                       const std::vector<ListedFile>& files, NameLayout layout);

}  // namespace zok
