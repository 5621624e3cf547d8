#pragma once

#include <filesystem>
#include <string_view>

#include "sys/file_handle.h"

namespace zok {

// What a requested name in the shared folder comes to.
struct SharedFile {
    enum class Found { file, outside, missing };

    Found found = Found::missing;
    FileHandle file;             // when found: a regular file, open for reading
    std::filesystem::path path;  // when found: where it lies beneath the folder
};

// Opens the file a request names beneath the shared folder without ever
// opening anything outside it: the name is walked one component at a time
// from a handle of the folder, links included, so that no swap of a folder
// for a link between a check and an open can lead out. A link that stays
// inside is followed; one that leads out, like any name climbing above the
// folder, is `outside`. An absolute name, or an absolute link target, counts
// only when its text lies under the folder's canonical path. Whatever keeps
// the walk from going on inside the folder (no such entry, no permission, a
// loop of links, a name too long) is `missing`, as is, without a look at the
// file system, a name longer than 4096 bytes or of more than 64 parts, or one
// that would reach a stream of a file (Windows' "name:stream").
//
// Throws Failure for what cannot be sent: a folder, anything but a regular
// file, a file that may not be read. Texts name paths relative to the folder
// ("." for the folder itself), never where the folder lies.
SharedFile open_shared_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace zok
