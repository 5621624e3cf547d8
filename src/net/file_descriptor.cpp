/*
 * Keeps a descriptor from being closed twice: the member becomes -1 before ::close() runs, and a
 * moved-from object holds -1.
 */
#include "net/file_descriptor.h"

#include <unistd.h>

namespace zok {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

void FileDescriptor::close() noexcept {
    if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

}  // namespace zok
