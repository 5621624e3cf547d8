// A listing name from a server is saved inside the save folder or refused,
// under either system's rules and in either layout, even where the save
// folder holds links that lead out of it; nothing is ever made outside.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include "base/failure.h"
#include "client/save_folder.h"

namespace {

namespace fs = std::filesystem;

void remove_all_but(const fs::path& folder, std::initializer_list<const char*> kept) {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
            fs::remove_all(entry.path(), ignored);
        }
    }
}

// A save folder with a link to a folder outside it, a link to its own
// parent and a file where a folder might be wanted; removed at exit.
class Sandbox {
  public:
    Sandbox() {
        root_ = fs::temp_directory_path() / ("zok-destination-fuzz-" + std::to_string(getpid()));
        fs::create_directories(root_ / "save" / "sub");
        fs::create_directories(root_ / "outside");
        fs::create_directory_symlink(root_ / "outside", root_ / "save" / "out");
        fs::create_directory_symlink("..", root_ / "save" / "sub" / "up");
        std::FILE* file = std::fopen((root_ / "save" / "file").c_str(), "w");
        if (file != nullptr) std::fclose(file);
        save_ = fs::canonical(root_ / "save");
    }
    ~Sandbox() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& save() const { return save_; }
    bool outside_is_empty() const { return fs::is_empty(root_ / "outside"); }

    // Removes what an input made, so the folder stays small for the next.
    void reset() const {
        remove_all_but(save_, {"sub", "out", "file"});
        remove_all_but(save_ / "sub", {"up"});
    }

  private:
    fs::path root_;
    fs::path save_;
};

bool lies_inside(const fs::path& folder, const fs::path& root) {
    const std::string text = folder.string();
    const std::string prefix = root.string();
    return text == prefix || text.starts_with(prefix + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Sandbox sandbox;
    if (size == 0) return 0;
    const auto layout = (data[0] & 1) != 0 ? zok::NameLayout::tree : zok::NameLayout::flat;
    const auto rules = (data[0] & 2) != 0 ? zok::NameRules::windows : zok::NameRules::posix;
    const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);

    std::optional<zok::Destination> destination;
    try {
        destination = zok::resolve_destination(sandbox.save(), name, layout, rules);
    } catch (const zok::Failure&) {
    }
    if (destination) {
        const fs::path folder =
            fs::read_symlink("/proc/self/fd/" + std::to_string(destination->folder.get()));
        const std::string& file = destination->file_name;
        if (!lies_inside(folder, sandbox.save())) std::abort();
        if (file.empty() || file == "." || file == ".." ||
            file.find_first_of(std::string("/\0", 2)) != std::string::npos) {
            std::abort();
        }
    }
    if (!sandbox.outside_is_empty()) std::abort();
    sandbox.reset();
    return 0;
}
