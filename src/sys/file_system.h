#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/file_handle.h"

// The file calls whose form differs between POSIX and Windows. Beneath a
// folder the user chose, every look-up is one name relative to an open
// folder and never follows a link by itself, so that no folder swapped for
// a link between two calls can lead elsewhere; names never hold a separator.
// Every call reports failure as the system does (a closed handle, a negative
// count or false) and last_error() then tells why, as an errno value on
// every system.
namespace zok::file_system {

// The characters that part the names of a path text.
#ifdef _WIN32
inline constexpr std::string_view SEPARATORS = "/\\";
#else
inline constexpr std::string_view SEPARATORS = "/";
#endif

// Whether a path text names its place from a root rather than from a folder.
bool is_absolute(std::string_view text);

// What two names of one folder have in common when the system takes them for
// the same entry: Windows ignores letter case, POSIX systems do not.
#ifdef _WIN32
inline constexpr bool NAMES_IGNORE_CASE = true;
#else
inline constexpr bool NAMES_IGNORE_CASE = false;
#endif
std::string name_key(std::string_view name);

// Whether one name reaches a stream of a file rather than a file: on Windows
// "report.pdf:Zone.Identifier" opens the stream that records where a
// downloaded file came from.
bool names_a_stream(std::string_view name);

enum class Kind { folder, regular_file, link, other };

// Equal for two handles of one file.
struct Identity {
    std::uint64_t device = 0;
    // Windows numbers its files with up to 128 bits.
    std::array<std::uint64_t, 2> index{};

    bool operator==(const Identity&) const = default;
};

struct Status {
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    Identity identity;
};

int last_error();

// The folder at a path, links on the way followed: the path is the user's.
FileHandle open_folder(const std::filesystem::path& path);
// An entry of a folder as it is, a link itself rather than its target. Good
// for status(), link_target() and as the folder of further calls; not for
// reading, and it needs no permission to read.
FileHandle open_entry(const FileHandle& folder, const std::string& name);
// A folder in a folder; anything else there, a link included, fails.
FileHandle open_subfolder(const FileHandle& folder, const std::string& name);
// An entry opened for reading without following a link; what it is must be
// checked through status().
FileHandle open_for_reading(const FileHandle& folder, const std::string& name);
// A new file for writing; fails when anything has the name, a link too.
FileHandle create_new(const FileHandle& folder, const std::string& name);
FileHandle duplicate(const FileHandle& handle);

bool make_folder(const FileHandle& folder, const std::string& name);
// Gives `from` the name `to` in the same folder, replacing whatever had it,
// a link itself rather than its target.
bool rename(const FileHandle& folder, const std::string& from, const std::string& to);
// The same, but only while nothing has the name `to`, a link included;
// otherwise it fails with EEXIST.
bool rename_to_new(const FileHandle& folder, const std::string& from, const std::string& to);
// Removes a name that is not a folder's.
bool remove(const FileHandle& folder, const std::string& name);

std::optional<Status> status(const FileHandle& handle);
// The status of an entry of a folder as it is, a link itself.
std::optional<Status> entry_status(const FileHandle& folder, const std::string& name);
// The names in a folder, in the order the system lists them, without "."
// and "..". Nothing when the folder may not be read or its reading broke
// off midway.
std::optional<std::vector<std::string>> entry_names(const FileHandle& folder);
// What a link opened by open_entry() points to, as its text.
std::optional<std::string> link_target(const FileHandle& link);

// Reads up to buffer.size() bytes at offset; 0 at the end of the file.
std::ptrdiff_t read_at(FileHandle::Native file, std::span<std::uint8_t> buffer,
                       std::uint64_t offset);
std::ptrdiff_t write(const FileHandle& file, std::span<const std::uint8_t> data);
// Hands what the system holds of the file to the disk, so that it survives a
// power loss; false when that failed.
bool flush(const FileHandle& file);
// The same for a folder's entries (a rename in it), where the system keeps
// them apart from its files' data; true where it does not.
bool flush_entries(const FileHandle& folder);
// Closes now; false for a write error that the system held back until then.
bool close(FileHandle::Native handle) noexcept;

}  // namespace zok::file_system
