#include "client/partial_file.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "net/failure.h"

namespace zok {

namespace {

std::string random_name() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device source;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string name = ".zok-";
    for (int i = 0; i < 16; ++i) name += HEX[digit(source)];
    return name + ".part";
}

}  // namespace

PartialFile::PartialFile(const Destination& destination)
    : folder_(::fcntl(destination.folder.get(), F_DUPFD_CLOEXEC, 0)),
      destination_name_(destination.file_name) {
    if (folder_.get() < 0) throw system_failure(errno);
    // O_EXCL: never write into a file, or through a link, someone else made
    // under the same name.
    for (int attempt = 0;; ++attempt) {
        name_ = random_name();
        const int file = ::openat(folder_.get(), name_.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file >= 0) {
            file_ = FileDescriptor(file);
            return;
        }
        if (errno != EEXIST || attempt == 9) throw system_failure(errno);
    }
}

PartialFile::~PartialFile() {
    if (!committed_) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

void PartialFile::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t written = ::write(file_.get(), data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw system_failure(errno);
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
}

void PartialFile::commit() {
    // A delayed write error shows up only here.
    if (::close(file_.release()) != 0) throw system_failure(errno);
    if (::renameat(folder_.get(), name_.c_str(), folder_.get(), destination_name_.c_str()) != 0) {
        throw system_failure(errno);
    }
    committed_ = true;
}

}  // namespace zok
