#include "sys/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include "sys/long_path.h"
#include "sys/wide_text_win32.h"

namespace zok::file_system {

namespace {

thread_local int last_error_number = 0;

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one read or write asks for; the caller goes on with the rest.
constexpr std::size_t LARGEST_PIECE = std::size_t{1} << 30;
// A name's length in bytes must fit the 16 bits of a counted string.
constexpr std::size_t LONGEST_NAME = 32767;

int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        default:
            return EIO;
    }
}

bool failed(int error_number) {
    last_error_number = error_number;
    return false;
}

bool failed_as_told() { return failed(errno_of(::GetLastError())); }

bool failed_with_status(NTSTATUS status) {
    return failed(errno_of(::RtlNtStatusToDosError(status)));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// One name of one level: the system itself would walk a separator or "..",
// following whatever reparse point it met on the way, and would open a
// file's stream rather than an entry.
bool is_one_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           std::none_of(name.begin(), name.end(), is_separator) && !names_a_stream(name);
}

// Opens a name relative to the folder's handle; an empty name opens the
// folder itself again. A reparse point is opened as itself, never followed,
// so the handle and the name alone say what is opened whatever happens
// around the folder meanwhile. Handles of NtCreateFile are not inherited by
// child processes.
FileHandle open_beneath(const FileHandle& folder, std::wstring text, ACCESS_MASK access,
                        ULONG disposition, ULONG options) {
    UNICODE_STRING object_name{};
    object_name.Buffer = text.data();
    object_name.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = folder.get();
    attributes.ObjectName = &object_name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    const NTSTATUS result = ::NtCreateFile(
        &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, SHARE_ALL,
        disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(result)) {
        failed_with_status(result);
        return {};
    }
    return FileHandle(handle);
}

FileHandle open_relative(const FileHandle& folder, const std::string& name, ACCESS_MASK access,
                         ULONG disposition, ULONG options) {
    if (!is_one_name(name)) {
        failed(EINVAL);
        return {};
    }
    std::wstring text = wide(name);
    if (text.size() > LONGEST_NAME) {
        failed(ENAMETOOLONG);
        return {};
    }
    return open_beneath(folder, std::move(text), access, disposition, options);
}

Kind kind_of(const FILE_ATTRIBUTE_TAG_INFO& found) {
    if ((found.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Symbolic links and junctions point to a path; other reparse points
        // are the business of their own drivers.
        return found.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
                       found.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT
                   ? Kind::link
                   : Kind::other;
    }
    return (found.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::folder
                                                                  : Kind::regular_file;
}

// The start of the reparse data of a symbolic link or a junction, which the
// headers for programs leave out. The names follow, a symbolic link's after
// a field of flags.
struct LinkReparseData {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset;
    USHORT substitute_length;
    USHORT print_offset;
    USHORT print_length;
};
constexpr std::size_t JUNCTION_NAMES = sizeof(LinkReparseData);
constexpr std::size_t SYMBOLIC_LINK_NAMES = sizeof(LinkReparseData) + sizeof(ULONG);

// An absolute target is an NT path: "\??\C:\x" stands for "C:\x" and
// "\??\UNC\host\share" for "\\host\share". Any other form stays as it is,
// still absolute, and so matches no folder of a drive.
std::wstring without_nt_prefix(std::wstring target) {
    const std::wstring prefix = L"\\??\\";
    const std::wstring unc = prefix + L"UNC\\";
    if (target.starts_with(unc)) return L"\\\\" + target.substr(unc.size());
    if (target.size() >= prefix.size() + 3 && target.starts_with(prefix) &&
        target[prefix.size() + 1] == L':' && target[prefix.size() + 2] == L'\\') {
        return target.substr(prefix.size());
    }
    return target;
}

// The handle when it is open and of the kind wanted; otherwise none, and the
// last error tells why (error_number for another kind).
FileHandle checked_kind(FileHandle handle, Kind wanted, int error_number) {
    if (!handle.is_open()) return handle;
    const std::optional<Status> found = status(handle);
    if (!found) return {};
    if (found->kind != wanted) {
        failed(error_number);
        return {};
    }
    return handle;
}

}  // namespace

bool is_absolute(std::string_view text) {
    if (!text.empty() && is_separator(text[0])) return true;
    return text.size() >= 3 && text[1] == ':' && is_separator(text[2]);
}

std::string name_key(std::string_view name) {
    // As the file system compares names: letter by letter in upper case,
    // whatever the user's language.
    const std::wstring text = wide(std::string(name));
    if (text.empty()) return {};
    std::wstring upper(text.size(), L'\0');
    const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(),
                                       static_cast<int>(text.size()), upper.data(),
                                       static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (length <= 0) return std::string(name);
    upper.resize(static_cast<std::size_t>(length));
    return narrow(upper);
}

bool names_a_stream(std::string_view name) { return name.find(':') != std::string_view::npos; }

int last_error() { return last_error_number; }

FileHandle open_folder(const std::filesystem::path& path) {
    // Beyond MAX_PATH characters only the extended form reaches the folder.
    const std::wstring text =
        path.native().size() < MAX_PATH ? path.native() : extended_length_form(path.native());
    HANDLE handle = ::CreateFileW(text.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed_as_told();
        return {};
    }
    // The path's own links were followed, so only a folder is left to find.
    return checked_kind(FileHandle(handle), Kind::folder, ENOTDIR);
}

FileHandle open_entry(const FileHandle& folder, const std::string& name) {
    return open_relative(folder, name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
}

FileHandle open_subfolder(const FileHandle& folder, const std::string& name) {
    // A junction or a link to a folder opens as itself, marked a folder.
    return checked_kind(
        open_relative(folder, name, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE),
        Kind::folder, ENOTDIR);
}

FileHandle open_for_reading(const FileHandle& folder, const std::string& name) {
    return open_relative(folder, name, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
}

FileHandle create_new(const FileHandle& folder, const std::string& name) {
    return open_relative(folder, name, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES, FILE_CREATE,
                         FILE_NON_DIRECTORY_FILE);
}

FileHandle duplicate(const FileHandle& handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle.get(), ::GetCurrentProcess(), &copy, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
        failed_as_told();
        return {};
    }
    return FileHandle(copy);
}

bool make_folder(const FileHandle& folder, const std::string& name) {
    return open_relative(folder, name, FILE_READ_ATTRIBUTES, FILE_CREATE, FILE_DIRECTORY_FILE)
        .is_open();
}

namespace {

bool rename_within(const FileHandle& folder, const std::string& from, const std::string& to,
                   BOOLEAN replace) {
    if (!is_one_name(to)) return failed(EINVAL);
    const FileHandle file = open_relative(folder, from, DELETE, FILE_OPEN, 0);
    if (!file.is_open()) return false;
    // A name relative to RootDirectory, handed to the system as it is.
    const std::wstring name = wide(to);
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    const std::size_t name_start = offsetof(FILE_RENAME_INFORMATION, FileName);
    std::vector<std::byte> buffer(
        std::max(sizeof(FILE_RENAME_INFORMATION), name_start + name_bytes));
    FILE_RENAME_INFORMATION header{};
    header.ReplaceIfExists = replace;
    header.RootDirectory = folder.get();
    header.FileNameLength = static_cast<ULONG>(name_bytes);
    std::memcpy(buffer.data(), &header, name_start);
    std::memcpy(buffer.data() + name_start, name.data(), name_bytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS result = ::NtSetInformationFile(
        file.get(), &io, buffer.data(), static_cast<ULONG>(buffer.size()), FileRenameInformation);
    if (NT_SUCCESS(result)) return true;
    failed_with_status(result);
    // Windows denies access where a folder has the name; say so as POSIX does.
    if (last_error_number == EACCES) {
        const std::optional<Status> in_the_way = entry_status(folder, to);
        if (in_the_way && in_the_way->kind == Kind::folder) return failed(EISDIR);
        failed(EACCES);
    }
    return false;
}

}  // namespace

bool rename(const FileHandle& folder, const std::string& from, const std::string& to) {
    return rename_within(folder, from, to, TRUE);
}

bool rename_to_new(const FileHandle& folder, const std::string& from, const std::string& to) {
    return rename_within(folder, from, to, FALSE);
}

bool remove(const FileHandle& folder, const std::string& name) {
    const FileHandle file = open_relative(folder, name, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (!file.is_open()) return false;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                        sizeof disposition) ||
           failed_as_told();
}

std::optional<Status> status(const FileHandle& handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
        !::GetFileInformationByHandle(handle.get(), &information)) {
        failed_as_told();
        return std::nullopt;
    }
    Status found;
    found.kind = kind_of(tag);
    found.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    // The 128-bit number where the file system has one (ReFS needs it);
    // the 64-bit one elsewhere.
    FILE_ID_INFO id{};
    if (::GetFileInformationByHandleEx(handle.get(), FileIdInfo, &id, sizeof id)) {
        found.identity.device = id.VolumeSerialNumber;
        static_assert(sizeof id.FileId.Identifier == sizeof found.identity.index);
        std::memcpy(found.identity.index.data(), id.FileId.Identifier, sizeof id.FileId.Identifier);
    } else {
        found.identity.device = information.dwVolumeSerialNumber;
        found.identity.index[1] =
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    }
    return found;
}

std::optional<Status> entry_status(const FileHandle& folder, const std::string& name) {
    const FileHandle entry = open_entry(folder, name);
    return entry.is_open() ? status(entry) : std::nullopt;
}

std::optional<std::vector<std::string>> entry_names(const FileHandle& folder) {
    // A folder's handle only reads attributes; listing takes one that lists.
    const FileHandle listing =
        open_beneath(folder, std::wstring(), FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (!listing.is_open()) return std::nullopt;
    std::vector<std::string> names;
    // Aligned for the entries' 64-bit fields, as new[] aligns.
    std::vector<std::byte> buffer(64 * 1024);
    const std::size_t name_start = offsetof(FILE_FULL_DIR_INFO, FileName);
    for (;;) {
        if (!::GetFileInformationByHandleEx(listing.get(), FileFullDirectoryInfo, buffer.data(),
                                            static_cast<DWORD>(buffer.size()))) {
            if (::GetLastError() == ERROR_NO_MORE_FILES) return names;
            failed_as_told();
            return std::nullopt;
        }
        for (std::size_t offset = 0;;) {
            FILE_FULL_DIR_INFO entry{};
            std::memcpy(&entry, buffer.data() + offset, name_start);
            std::wstring name(entry.FileNameLength / sizeof(wchar_t), L'\0');
            std::memcpy(name.data(), buffer.data() + offset + name_start, entry.FileNameLength);
            if (name != L"." && name != L"..") names.push_back(narrow(name));
            if (entry.NextEntryOffset == 0) break;
            offset += entry.NextEntryOffset;
        }
    }
}

std::optional<std::string> link_target(const FileHandle& link) {
    std::vector<std::byte> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &size, nullptr)) {
        failed_as_told();
        return std::nullopt;
    }
    LinkReparseData data{};
    if (size < sizeof data) {
        failed(EINVAL);
        return std::nullopt;
    }
    std::memcpy(&data, buffer.data(), sizeof data);
    std::size_t names = 0;
    if (data.tag == IO_REPARSE_TAG_SYMLINK) {
        names = SYMBOLIC_LINK_NAMES;
    } else if (data.tag == IO_REPARSE_TAG_MOUNT_POINT) {
        names = JUNCTION_NAMES;
    } else {
        failed(EINVAL);
        return std::nullopt;
    }
    const std::size_t start = names + data.substitute_offset;
    if (start + data.substitute_length > size || data.substitute_length % sizeof(wchar_t) != 0) {
        failed(EINVAL);
        return std::nullopt;
    }
    std::wstring target(data.substitute_length / sizeof(wchar_t), L'\0');
    std::memcpy(target.data(), buffer.data() + start, data.substitute_length);
    return narrow(without_nt_prefix(std::move(target)));
}

std::ptrdiff_t read_at(FileHandle::Native file, std::span<std::uint8_t> buffer,
                       std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const auto wanted = static_cast<DWORD>(std::min(buffer.size(), LARGEST_PIECE));
    if (!::ReadFile(file, buffer.data(), wanted, &count, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        failed_as_told();
        return -1;
    }
    return static_cast<std::ptrdiff_t>(count);
}

std::ptrdiff_t write(const FileHandle& file, std::span<const std::uint8_t> data) {
    DWORD count = 0;
    const auto wanted = static_cast<DWORD>(std::min(data.size(), LARGEST_PIECE));
    if (!::WriteFile(file.get(), data.data(), wanted, &count, nullptr)) {
        failed_as_told();
        return -1;
    }
    return static_cast<std::ptrdiff_t>(count);
}

bool flush(const FileHandle& file) { return ::FlushFileBuffers(file.get()) || failed_as_told(); }

// NTFS writes its folders' entries through its own journal.
bool flush_entries(const FileHandle&) { return true; }

bool close(FileHandle::Native handle) noexcept { return ::CloseHandle(handle) || failed_as_told(); }

}  // namespace zok::file_system
