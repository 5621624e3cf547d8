#include "client/partial_file.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/failure.h"
#include "sys/file_system.h"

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
    : folder_(file_system::duplicate(destination.folder)),
      destination_name_(destination.file_name),
      may_replace_(destination.may_replace) {
    if (!folder_.is_open()) throw system_failure(file_system::last_error());
    // Always a new file: never write into a file, or through a link, that
    // someone else made under the same name.
    for (int attempt = 0;; ++attempt) {
        name_ = random_name();
        file_ = file_system::create_new(folder_, name_);
        if (file_.is_open()) return;
        const int error_number = file_system::last_error();
        if (error_number != EEXIST || attempt == 9) throw system_failure(error_number);
    }
}

PartialFile::~PartialFile() {
    if (!committed_) file_system::remove(folder_, name_);
}

void PartialFile::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const std::ptrdiff_t written = file_system::write(file_, data);
        if (written < 0) {
            const int error_number = file_system::last_error();
            if (error_number == EINTR) continue;
            throw system_failure(error_number);
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
}

void PartialFile::commit() {
    // On the disk before it takes the name: after a power loss the name
    // never stands for a file that is empty or short.
    if (!file_system::flush(file_)) throw system_failure(file_system::last_error());
    // A delayed write error shows up only here.
    if (!file_system::close(file_.release())) throw system_failure(file_system::last_error());
    const bool renamed = may_replace_
                             ? file_system::rename(folder_, name_, destination_name_)
                             : file_system::rename_to_new(folder_, name_, destination_name_);
    if (!renamed) {
        throw system_failure(file_system::last_error());
    }
    committed_ = true;
    // The rename too; the file is in place whatever this says, and a folder
    // that may not be read cannot be flushed at all.
    file_system::flush_entries(folder_);
}

}  // namespace zok
