/*
 * Gives a test a folder with a unique name, fills it and reads files or whole trees back for
 * comparison. The constructor has two forms, one for Windows and one built on mkdtemp, and both
 * leave the new folder in path_. The destructor works on path_ alone and drops its errors, since
 * it must not throw.
 */
#include "support/temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace zok::test {

#ifdef _WIN32
// Windows' C library has no mkdtemp(): a random name, taken only if new.
TempFolder::TempFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            std::filesystem::temp_directory_path() / ("zok-test-" + std::to_string(random()));
        // False means the name was taken already, so another is tried; other failures throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no fresh temporary folder");
}
#else
TempFolder::TempFolder() {
    // mkdtemp overwrites the six X in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "zok-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}
#endif

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Restores permissions that tests took away, so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links and so does permissions: without the second check a link
        // could change a folder outside. The iterator enters a folder only on the next increment,
        // after its rights are back.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempFolder::write(const std::filesystem::path& relative,
                                        std::string_view content) {
    // An absolute path here would replace path_ rather than extend it.
    const std::filesystem::path target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return target;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line ends as they are; a file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Folders get no entry, so an empty one leaves no trace in the map.
        if (!entry.is_directory()) {
            tree[entry.path().lexically_relative(folder).generic_string()] =
                read_file(entry.path());
        }
    }
    return tree;
}

}  // namespace zok::test
