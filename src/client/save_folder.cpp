#include "client/save_folder.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "net/failure.h"

namespace zok {

namespace {

// A handle that only names a folder needs no read permission on it; the
// *at calls take it all the same.
#ifdef O_PATH
constexpr int FOLDER_HANDLE = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_HANDLE = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

FileDescriptor checked(int fd) {
    if (fd < 0) throw system_failure(errno);
    return FileDescriptor(fd);
}

FileDescriptor subfolder(const FileDescriptor& parent, const std::string& part) {
    if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
        throw system_failure(errno);
    }
    // Whatever stands under that name now, a link is never followed.
    return checked(::openat(parent.get(), part.c_str(), FOLDER_HANDLE | O_NOFOLLOW));
}

}  // namespace

SaveFolder::SaveFolder(const std::filesystem::path& path)
    : folder_(checked(::open(path.c_str(), FOLDER_HANDLE))) {}

Destination SaveFolder::destination(const SaveName& name) const {
    FileDescriptor folder = checked(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    for (const std::string& part : name.folders) {
        folder = subfolder(folder, part);
    }
    return {std::move(folder), name.file};
}

std::optional<Destination> resolve_destination(const std::filesystem::path& save_folder,
                                               const std::string& name, NameLayout layout,
                                               NameRules rules) {
    const std::optional<SaveName> parts = save_name(name, layout, rules);
    if (!parts) return std::nullopt;
    return SaveFolder(save_folder).destination(*parts);
}

}  // namespace zok
