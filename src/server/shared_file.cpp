#include "server/shared_file.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/failure.h"
#include "base/path_text.h"
#include "server/shared_folder.h"
#include "sys/file_system.h"

namespace zok {

namespace fs = std::filesystem;

namespace {

using Parts = std::vector<std::string>;

// Links followed in one lookup before it counts as a loop, as the system
// counts them.
constexpr int MAX_LINKS = 40;

// Longer or deeper names than any real tree holds are not walked at all, so
// that a request cannot cost the server more than it cost its sender.
constexpr std::size_t MAX_NAME_LENGTH = 4096;
constexpr std::size_t MAX_NAME_PARTS = 64;

Parts parts_of(std::string_view text) {
    Parts parts;
    while (!text.empty()) {
        const std::size_t slash = text.find_first_of(file_system::SEPARATORS);
        const std::string_view part = text.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    }
    return parts;
}

// The parts of an absolute text after the root's, when it lies under the
// root by whole components.
std::optional<Parts> parts_under(std::string_view text, const Parts& root) {
    Parts parts = parts_of(text);
    if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) {
        return std::nullopt;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root.size()));
    return parts;
}

bool climbs_out(const Parts& parts) {
    std::ptrdiff_t depth = 0;
    for (const std::string& part : parts) {
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return true;
    }
    return false;
}

// One step of the walk: a handle that can look further but not read.
struct Level {
    FileHandle handle;
    std::string name;
    file_system::Status status;
};

// Walks a name beneath the folder. ".." is taken by leaving a level, never
// by opening "..", so the walk cannot get above the folder's handle.
class Walk {
  public:
    Walk(Level root, Parts root_parts) : root_parts_(std::move(root_parts)) {
        levels_.push_back(std::move(root));
    }

    SharedFile::Found follow(std::deque<std::string> pending) {
        // Levels below the last that do not exist: "missing/.." comes back.
        std::size_t missing = 0;
        int links = 0;
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part == "..") {
                if (missing > 0) {
                    --missing;
                } else if (levels_.back().status.kind != file_system::Kind::folder) {
                    return SharedFile::Found::missing;
                } else if (levels_.size() == 1) {
                    return SharedFile::Found::outside;
                } else {
                    levels_.pop_back();
                }
                continue;
            }
            if (missing > 0) {
                ++missing;
                continue;
            }
            FileHandle entry = file_system::open_entry(levels_.back().handle, part);
            if (!entry.is_open()) {
                // Any other error is one inside the folder: nothing to find there.
                if (file_system::last_error() != ENOENT) return SharedFile::Found::missing;
                ++missing;
                continue;
            }
            const std::optional<file_system::Status> status = file_system::status(entry);
            if (!status) return SharedFile::Found::missing;
            if (status->kind != file_system::Kind::link) {
                levels_.push_back({std::move(entry), std::move(part), *status});
                continue;
            }
            if (++links > MAX_LINKS) return SharedFile::Found::missing;
            const std::optional<std::string> target = file_system::link_target(entry);
            if (!target) return SharedFile::Found::missing;
            Parts target_parts;
            if (file_system::is_absolute(*target)) {
                std::optional<Parts> rest = parts_under(*target, root_parts_);
                if (!rest) return SharedFile::Found::outside;
                levels_.erase(levels_.begin() + 1, levels_.end());
                target_parts = std::move(*rest);
            } else {
                target_parts = parts_of(*target);
            }
            pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
        }
        return missing > 0 ? SharedFile::Found::missing : SharedFile::Found::file;
    }

    // Where the walk led, beneath the folder: the only path a message may
    // name, since answers go to callers who need not know where the folder is.
    fs::path path() const {
        fs::path path;
        for (auto level = levels_.begin() + 1; level != levels_.end(); ++level) {
            path /= path_from_utf8(level->name);
        }
        return path.empty() ? fs::path(".") : path;
    }

    // Checks what the walk led to on its handle, then opens it for reading
    // by name from its folder, without following a link; the result must
    // be the same file. Nothing when it was swapped meanwhile.
    FileHandle open_last() const {
        const Level& last = levels_.back();
        if (last.status.kind == file_system::Kind::folder) {
            throw system_failure(EISDIR, utf8_of(path()));
        }
        if (last.status.kind != file_system::Kind::regular_file) {
            throw Failure(OS_ERROR, "Not a regular file: '" + utf8_of(path()) + "'");
        }
        const Level& parent = levels_[levels_.size() - 2];
        FileHandle file = file_system::open_for_reading(parent.handle, last.name);
        if (!file.is_open()) {
            const int error_number = file_system::last_error();
            if (error_number == ENOENT || error_number == ELOOP || error_number == ENOTDIR) {
                return {};
            }
            throw system_failure(error_number, utf8_of(path()));
        }
        const std::optional<file_system::Status> opened = file_system::status(file);
        if (!opened) {
            const int error_number = file_system::last_error();
            throw system_failure(error_number, utf8_of(path()));
        }
        if (opened->kind != file_system::Kind::regular_file ||
            opened->identity != last.status.identity) {
            return {};
        }
        return file;
    }

  private:
    const Parts root_parts_;
    std::vector<Level> levels_;
};

}  // namespace

SharedFile open_shared_file(const fs::path& folder, std::string_view name) {
    SharedFile result;
    if (name.size() > MAX_NAME_LENGTH) return result;
    std::error_code error;
    const fs::path root_path = fs::canonical(folder, error);
    if (error) return result;
    Parts root_parts = parts_of(utf8_of(root_path));

    Parts parts;
    if (file_system::is_absolute(name)) {
        std::optional<Parts> rest = parts_under(name, root_parts);
        if (!rest) {
            result.found = SharedFile::Found::outside;
            return result;
        }
        parts = std::move(*rest);
    } else {
        parts = parts_of(name);
    }
    if (parts.size() > MAX_NAME_PARTS ||
        std::any_of(parts.begin(), parts.end(),
                    [](const std::string& part) { return file_system::names_a_stream(part); })) {
        return result;
    }
    if (climbs_out(parts)) {
        result.found = SharedFile::Found::outside;
        return result;
    }

    FileHandle root = file_system::open_folder(folder);
    if (!root.is_open()) return result;
    const std::optional<file_system::Status> root_status = file_system::status(root);
    if (!root_status) return result;
    Walk walk({std::move(root), "", *root_status}, std::move(root_parts));
    result.found = walk.follow(std::deque<std::string>(parts.begin(), parts.end()));
    if (result.found != SharedFile::Found::file) return result;
    result.path = walk.path();
    result.file = walk.open_last();
    if (!result.file.is_open()) result.found = SharedFile::Found::missing;
    return result;
}

}  // namespace zok
