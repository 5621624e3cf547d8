/*
 * Carries out the file calls on POSIX, mostly as one *at call on an open folder's descriptor and a
 * single name. Failure comes back as a closed handle, false, a negative count or nothing, and the
 * reason stays in errno, which last_error() reads. Handles from open_folder(), open_entry() and
 * open_subfolder() may only name a place, so entry_names() and flush_entries() open "." beneath
 * them to get a descriptor that can be read or synced.
 */
#include "sys/file_system.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/signal_block_posix.h"

namespace zok::file_system {

namespace {

// A handle that only names a folder needs no read permission on it; the
// *at calls take it all the same.
#ifdef O_PATH
constexpr int FOLDER_HANDLE = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_HANDLE = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

Kind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return Kind::folder;
    if (S_ISREG(mode)) return Kind::regular_file;
    if (S_ISLNK(mode)) return Kind::link;
    return Kind::other;
}

// The inode number goes into the second half of the index and the first stays 0: inode 42 on
// device 7 gives {7, {0, 42}}. The device is needed because inode numbers repeat between file
// systems.
Status status_of(const struct stat& found) {
    return Status{kind_of(found.st_mode),
                  static_cast<std::uint64_t>(found.st_size),
                  {static_cast<std::uint64_t>(found.st_dev), {0, found.st_ino}}};
}

struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

bool is_absolute(std::string_view text) { return text.starts_with('/'); }

std::string name_key(std::string_view name) { return std::string(name); }

bool names_a_stream(std::string_view) { return false; }

// Holds only until the next call that sets errno, so read it right after the failure.
int last_error() { return errno; }

FileHandle open_folder(const std::filesystem::path& path) {
    return FileHandle(::open(path.c_str(), FOLDER_HANDLE));
}

FileHandle open_entry(const FileHandle& folder, const std::string& name) {
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing on it.
    return FileHandle(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

FileHandle open_subfolder(const FileHandle& folder, const std::string& name) {
    // O_DIRECTORY is what turns a link away here: O_PATH and O_NOFOLLOW alone would open it as
    // itself.
    return FileHandle(::openat(folder.get(), name.c_str(), FOLDER_HANDLE | O_NOFOLLOW));
}

FileHandle open_for_reading(const FileHandle& folder, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the process's controlling one.
    return FileHandle(::openat(folder.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

FileHandle create_new(const FileHandle& folder, const std::string& name) {
    // O_EXCL makes the check for the name and the creation one step. The umask takes its bits from
    // 0666: 022 leaves 0644.
    return FileHandle(::openat(folder.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

FileHandle duplicate(const FileHandle& handle) {
    // Unlike plain dup(), this sets close-on-exec on the copy, so a started program does not
    // inherit it.
    return FileHandle(::fcntl(handle.get(), F_DUPFD_CLOEXEC, 0));
}

bool make_folder(const FileHandle& folder, const std::string& name) {
    return ::mkdirat(folder.get(), name.c_str(), 0777) == 0;
}

bool rename(const FileHandle& folder, const std::string& from, const std::string& to) {
    return ::renameat(folder.get(), from.c_str(), folder.get(), to.c_str()) == 0;
}

bool rename_to_new(const FileHandle& folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder.get(), from.c_str(), folder.get(), to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // A file system that cannot refuse by itself: look first, the only way
    // left, though something may take the name between the two calls.
    if (errno != EINVAL) return false;
    struct stat found {};
    if (::fstatat(folder.get(), to.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
        // The look-up succeeded, so errno must be set by hand for the caller to learn why.
        errno = EEXIST;
        return false;
    }
    return rename(folder, from, to);
}

bool remove(const FileHandle& folder, const std::string& name) {
    // Without AT_REMOVEDIR in the flags, unlinkat() refuses a folder.
    return ::unlinkat(folder.get(), name.c_str(), 0) == 0;
}

std::optional<Status> status(const FileHandle& handle) {
    struct stat found {};
    if (::fstat(handle.get(), &found) != 0) return std::nullopt;
    return status_of(found);
}

std::optional<Status> entry_status(const FileHandle& folder, const std::string& name) {
    struct stat found {};
    if (::fstatat(folder.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return status_of(found);
}

std::optional<std::vector<std::string>> entry_names(const FileHandle& folder) {
    // A folder's handle may only name it; listing takes one that reads it.
    FileHandle listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.is_open()) return std::nullopt;
    // fdopendir() takes the descriptor over only when it succeeds; on failure `listing` still owns
    // and closes it.
    const std::unique_ptr<DIR, CloseDirectory> directory(::fdopendir(listing.get()));
    if (!directory) return std::nullopt;
    listing.release();  // the directory stream closes it now
    std::vector<std::string> names;
    for (;;) {
        // readdir() returns null both at the end and on an error, and leaves errno alone at the
        // end, so only a cleared errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) return std::nullopt;
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

std::optional<std::string> link_target(const FileHandle& link) {
    std::array<char, 4096> target{};
    // The empty name makes readlinkat() read the link that the handle itself stands for.
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    // readlinkat() cuts a long target short without an error, so a full buffer counts as failure:
    // 4095 bytes is the longest target accepted.
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(length));
}

std::ptrdiff_t read_at(FileHandle::Native file, std::span<std::uint8_t> buffer,
                       std::uint64_t offset) {
    // pread() leaves the descriptor's own position alone, so reads at different offsets do not
    // disturb each other.
    return ::pread(file, buffer.data(), buffer.size(), static_cast<off_t>(offset));
}

std::ptrdiff_t write(const FileHandle& file, std::span<const std::uint8_t> data) {
    // A write past the file-size limit then fails with EFBIG rather than
    // ending the process.
    const SignalBlock no_sigxfsz(SIGXFSZ);
    // May take fewer bytes than given; the count tells the caller where to go on.
    return ::write(file.get(), data.data(), data.size());
}

bool flush(const FileHandle& file) { return ::fsync(file.get()) == 0; }

bool flush_entries(const FileHandle& folder) {
    // A handle that only names the folder cannot be synced; one that reads
    // it can.
    const int readable = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return false;
    const bool flushed = ::fsync(readable) == 0;
    ::close(readable);
    return flushed;
}

bool close(FileHandle::Native handle) noexcept { return ::close(handle) == 0; }

}  // namespace zok::file_system
