#pragma once

#include <utility>

namespace zok {

// An open file or folder of the system (a descriptor on POSIX, a HANDLE on
// Windows) that closes itself; move-only.
class FileHandle {
  public:
#ifdef _WIN32
    using Native = void*;
    static constexpr Native NONE = nullptr;
#else
    using Native = int;
    static constexpr Native NONE = -1;
#endif

    FileHandle() = default;
    explicit FileHandle(Native native) noexcept : native_(native) {}
    FileHandle(FileHandle&& other) noexcept : native_(std::exchange(other.native_, NONE)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    Native get() const { return native_; }
    bool is_open() const { return native_ != NONE; }
    // Hands the handle over: the caller closes it now.
    Native release() noexcept { return std::exchange(native_, NONE); }
    // Errors while closing are ignored: nothing useful can follow them.
    void close() noexcept;

  private:
    Native native_ = NONE;
};

}  // namespace zok
