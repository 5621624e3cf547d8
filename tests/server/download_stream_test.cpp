/*
 * Checks that constructing a strong-mode DownloadStream, which reads through the file, breaks off
 * once the peer socket is closed. A small file with the caller still connected shows the normal
 * result first. The caller then closes, and a 1 GiB file must fail after little reading.
 */
#include "server/download_stream.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "support/failure_of.h"
#include "support/temp_folder.h"
#include "sys/file_system.h"

namespace zok {
namespace {

namespace fs = std::filesystem;

// Bytes this process has read from files and sockets so far.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value) {
        if (field == "rchar:") return value;
    }
    return 0;
}

TEST(DownloadStream, StrongFirstPassEndsOnceTheCallerHasGone) {
    test::TempFolder folder;
    // Sparse: costs no disk, yet a whole pass reads all of it.
    fs::resize_file(folder.write("big.bin", ""), std::uintmax_t{1} << 30);
    folder.write("small.txt", "abc");
    const FileHandle inside = file_system::open_folder(folder.path());
    const PayloadProtection strong{PayloadMode::strong, "token"};

    auto [served, caller] = Socket::pair();
    const DownloadStream small(file_system::open_for_reading(inside, "small.txt"), "small.txt",
                               strong, served);
    EXPECT_EQ(small.payload_size(), 3u + CONTAINER_HEADER_SIZE);

    caller.close();
    // The counter runs for the whole process, so only the difference across the construction tells
    // what that pass read.
    const std::uint64_t before = bytes_read();
    const Failure failure = test::failure_of([&] {
        DownloadStream stream(file_system::open_for_reading(inside, "big.bin"), "big.bin", strong,
                              served);
    });
    EXPECT_EQ(failure.kind(), "BrokenPipeError");
    // A full pass would add 1024 MiB; staying below 16 MiB proves it stopped early.
    EXPECT_LT(bytes_read() - before, std::uint64_t{16} << 20);
}

}  // namespace
}  // namespace zok
