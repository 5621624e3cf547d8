#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/save_folder.h"
#include "sys/file_handle.h"

namespace zok {

// A file being written next to its final place under a name of its own. It
// takes that place only through commit(); a partial file that is never
// committed is removed, so a failed write leaves no trace and no damage.
// Every step goes through a handle on the destination's folder, never its
// path.
class PartialFile {
  public:
    explicit PartialFile(const Destination& destination);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Its own name in the destination's folder.
    const std::string& name() const { return name_; }

    void write(std::span<const std::uint8_t> data);
    // Gives what was written the destination's name. Whatever had it, a link
    // included, is replaced when the destination allows, and fails the
    // commit with FileExistsError otherwise (the partial file then goes).
    void commit();

  private:
    FileHandle folder_;
    std::string destination_name_;
    bool may_replace_;
    std::string name_;
    FileHandle file_;
    bool committed_ = false;
};

}  // namespace zok
