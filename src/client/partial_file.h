#pragma once

#include <filesystem>
#include <span>

namespace zok {

// A file being written next to its final place under a name of its own. It
// takes that place only through commit(); a partial file that is never
// committed is removed, so a failed write leaves no trace and no damage.
class PartialFile {
  public:
    // Creates the file in destination's folder, which must exist.
    explicit PartialFile(std::filesystem::path destination);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void write(std::span<const std::uint8_t> data);
    // Replaces the destination with what was written.
    void commit();

  private:
    std::filesystem::path destination_;
    std::filesystem::path path_;
    int descriptor_ = -1;
    bool committed_ = false;
};

}  // namespace zok
