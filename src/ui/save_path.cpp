/*
 * Maps a name from the server to a path under the save folder, or to nothing when the name is
 * refused. Both functions cut the name with split_parts and judge parts with is_refused: one uses
 * the last part alone, the other appends part after part.
 */
#include "ui/save_path.h"

#include <vector>

namespace zok {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> split_parts(const std::string& name) {
    // Starting with one empty part keeps back() valid, even for an empty name. "a//b" gives "a",
    // "", "b", and "a/" gives "a", "".
    std::vector<std::string> parts(1);
    for (const char c : name) {
        if (is_separator(c)) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:" joined to a folder on Windows names the drive's own current folder.
bool looks_like_drive(const std::string& part) {
    return part.size() >= 2 && is_ascii_letter(part[0]) && part[1] == ':';
}

bool is_refused(const std::string& part) {
    return part == "." || part == ".." || part.find('\0') != std::string::npos ||
           looks_like_drive(part);
}

}  // namespace

std::optional<std::filesystem::path> flat_destination(const std::filesystem::path& save_folder,
                                                      const std::string& name) {
    const std::string last = split_parts(name).back();
    if (last.empty() || is_refused(last)) {
        return std::nullopt;
    }
    return save_folder / last;
}

std::optional<std::filesystem::path> tree_destination(const std::filesystem::path& save_folder,
                                                      const std::string& name) {
    // Emptiness is tested first, because front() and back() need at least one character.
    if (name.empty() || is_separator(name.front()) || is_separator(name.back())) {
        return std::nullopt;
    }
    std::filesystem::path destination = save_folder;
    for (const std::string& part : split_parts(name)) {
        if (part.empty()) {
            continue;
        }
        // One refused part refuses the whole name: "a/../b" gives nothing, not "a/b".
        if (is_refused(part)) {
            return std::nullopt;
        }
        destination /= part;
    }
    return destination;
}

}  // namespace zok
