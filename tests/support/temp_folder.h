#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zok::test {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file (making its folders) and returns its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content);

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// Every file under folder as "relative path" -> content.
std::map<std::string, std::string> tree_of(const std::filesystem::path& folder);

}  // namespace zok::test
