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

PartialFile::PartialFile(std::filesystem::path destination) : destination_(std::move(destination)) {
    std::filesystem::path folder = destination_.parent_path();
    if (folder.empty()) folder = ".";
    // O_EXCL: never write into a file someone else made under the same name.
    for (int attempt = 0;; ++attempt) {
        path_ = folder / random_name();
        descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor_ >= 0) return;
        if (errno != EEXIST || attempt == 9) throw system_failure(errno);
    }
}

PartialFile::~PartialFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!committed_) ::unlink(path_.c_str());
}

void PartialFile::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t written = ::write(descriptor_, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw system_failure(errno);
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
}

void PartialFile::commit() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    // A delayed write error shows up only here.
    if (::close(descriptor) != 0) throw system_failure(errno);
    if (::rename(path_.c_str(), destination_.c_str()) != 0) throw system_failure(errno);
    committed_ = true;
}

}  // namespace zok
