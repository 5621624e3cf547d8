/*
 * Closing and move assignment for the owning handle: release() empties the object before
 * file_system::close() runs, so nothing is closed twice.
 */
#include "sys/file_handle.h"

#include "sys/file_system.h"

namespace zok {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, NONE);
    }
    return *this;
}

void FileHandle::close() noexcept {
    if (is_open()) file_system::close(release());
}

}  // namespace zok
