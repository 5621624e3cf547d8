#pragma once

#include <utility>

namespace zok {

// An open file descriptor that closes itself; move-only.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept
        : descriptor_(std::exchange(other.descriptor_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }

    int get() const { return descriptor_; }
    bool is_open() const { return descriptor_ >= 0; }
    // Hands the descriptor over: the caller closes it now.
    int release() noexcept { return std::exchange(descriptor_, -1); }
    // Errors while closing are ignored: nothing useful can follow them.
    void close() noexcept;

  private:
    int descriptor_ = -1;
};

}  // namespace zok
