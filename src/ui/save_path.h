#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zok {

// Where a downloaded file goes under the save folder. The names come from the
// server, so none may lead out of the save folder, on any system: a name is
// split into parts at every "/" and every "\", and a part that is "." or
// "..", that holds a NUL character, or that begins like a drive ("C:",
// "c:name") is refused wherever it is used. The same rules hold everywhere,
// so a listing saves alike on every system.

// For a chosen file: its last part, directly in the save folder. Nothing
// when that part is empty or refused; the parts before it are dropped unread.
std::optional<std::filesystem::path> flat_destination(const std::filesystem::path& save_folder,
                                                      const std::string& name);

// For the whole listing: every part, so the listing's folders are recreated
// under the save folder. Empty parts between two separators ("a//b") are
// dropped. Nothing when the name is empty, starts with a separator (an
// absolute name), ends with one (a folder, not a file), or has a refused part.
std::optional<std::filesystem::path> tree_destination(const std::filesystem::path& save_folder,
                                                      const std::string& name);

}  // namespace zok
