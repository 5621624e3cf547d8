#include "server/shared_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/failure.h"
#include "server/shared_folder.h"

namespace zok {

namespace fs = std::filesystem;

namespace {

using Parts = std::vector<std::string>;

// Links followed in one lookup before it counts as a loop, as the system
// counts them.
constexpr int MAX_LINKS = 40;

Parts parts_of(std::string_view text) {
    Parts parts;
    while (!text.empty()) {
        const std::size_t slash = text.find('/');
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

std::optional<std::string> read_link(const FileDescriptor& link) {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(length));
}

// One step of the walk: a handle that can look further but not read.
struct Level {
    FileDescriptor handle;
    std::string name;
    struct stat status {};
};

// Walks a name beneath the folder. ".." is taken by leaving a level, never
// by opening "..", so the walk cannot get above the folder's handle.
class Walk {
  public:
    Walk(Level root, fs::path root_path, Parts root_parts)
        : root_path_(std::move(root_path)), root_parts_(std::move(root_parts)) {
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
                } else if (!S_ISDIR(levels_.back().status.st_mode)) {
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
            const int descriptor = ::openat(levels_.back().handle.get(), part.c_str(),
                                            O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (descriptor < 0) {
                // Any other error is one inside the folder: nothing to find there.
                if (errno != ENOENT) return SharedFile::Found::missing;
                ++missing;
                continue;
            }
            Level next{FileDescriptor(descriptor), std::move(part)};
            if (::fstat(next.handle.get(), &next.status) != 0) return SharedFile::Found::missing;
            if (!S_ISLNK(next.status.st_mode)) {
                levels_.push_back(std::move(next));
                continue;
            }
            if (++links > MAX_LINKS) return SharedFile::Found::missing;
            const std::optional<std::string> target = read_link(next.handle);
            if (!target) return SharedFile::Found::missing;
            Parts target_parts;
            if (target->starts_with('/')) {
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

    fs::path path() const {
        fs::path path = root_path_;
        for (auto level = levels_.begin() + 1; level != levels_.end(); ++level) path /= level->name;
        return path;
    }

    // Checks what the walk led to on its handle, then opens it for reading
    // by name from its folder, without following a link; the result must
    // be the same file. Nothing when it was swapped meanwhile.
    FileDescriptor open_last() const {
        const Level& last = levels_.back();
        if (S_ISDIR(last.status.st_mode)) throw system_failure(EISDIR, path().string());
        if (!S_ISREG(last.status.st_mode)) {
            throw Failure(OS_ERROR, "Not a regular file: '" + path().string() + "'");
        }
        const Level& parent = levels_[levels_.size() - 2];
        FileDescriptor file(::openat(parent.handle.get(), last.name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.is_open()) {
            const int error_number = errno;
            if (error_number == ENOENT || error_number == ELOOP || error_number == ENOTDIR) {
                return {};
            }
            throw system_failure(error_number, path().string());
        }
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0) {
            const int error_number = errno;
            throw system_failure(error_number, path().string());
        }
        if (!S_ISREG(opened.st_mode) || opened.st_dev != last.status.st_dev ||
            opened.st_ino != last.status.st_ino) {
            return {};
        }
        return file;
    }

  private:
    const fs::path root_path_;
    const Parts root_parts_;
    std::vector<Level> levels_;
};

}  // namespace

SharedFile open_shared_file(const fs::path& folder, std::string_view name) {
    SharedFile result;
    std::error_code error;
    const fs::path root_path = fs::canonical(folder, error);
    if (error) return result;
    Parts root_parts = parts_of(root_path.string());

    Parts parts;
    if (name.starts_with('/')) {
        std::optional<Parts> rest = parts_under(name, root_parts);
        if (!rest) {
            result.found = SharedFile::Found::outside;
            return result;
        }
        parts = std::move(*rest);
    } else {
        parts = parts_of(name);
    }
    if (climbs_out(parts)) {
        result.found = SharedFile::Found::outside;
        return result;
    }

    Level root{FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), ""};
    if (!root.handle.is_open() || ::fstat(root.handle.get(), &root.status) != 0) return result;
    Walk walk(std::move(root), root_path, std::move(root_parts));
    result.found = walk.follow(std::deque<std::string>(parts.begin(), parts.end()));
    if (result.found != SharedFile::Found::file) return result;
    result.path = walk.path();
    result.descriptor = walk.open_last();
    if (!result.descriptor.is_open()) result.found = SharedFile::Found::missing;
    return result;
}

}  // namespace zok
