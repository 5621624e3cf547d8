#include "client/guarded_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "sys/file_system.h"

namespace zok {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, bool>> shown(const std::vector<GuardedFile>& guarded) {
    std::vector<std::pair<std::string, bool>> places;
    for (const GuardedFile& file : guarded) places.emplace_back(file.place, file.replaces);
    return places;
}

std::vector<ListedFile> listed(const std::vector<std::optional<std::string>>& names) {
    std::vector<ListedFile> files;
    for (const auto& name : names) files.push_back({.name = name, .size = 1});
    return files;
}

// A place is guarded when something holds it (a file, a folder or a link),
// when an earlier file of the batch takes it, or when it is hidden; names the
// batch refuses are left to it.
TEST(GuardedFiles, AreThoseThatReplaceOrHideInTheBatchsOrder) {
    test::TempFolder save;
    save.write("exists.txt", "x");
    save.write("sub/exists.txt", "x");
    fs::create_directory(save.path() / "folder");
#ifndef _WIN32
    fs::create_symlink(save.path() / "nowhere", save.path() / "link.txt");
#endif
    const std::vector<ListedFile> files = listed(
        {"new.txt", "exists.txt", "sub/exists.txt", ".profile", "a/.git/config", "twice.txt",
         "twice.txt", "a/../x.txt", std::nullopt, "missing/sub/new.txt", "folder", "link.txt"});

    std::vector<std::pair<std::string, bool>> tree{{"exists.txt", true}, {"sub/exists.txt", true},
                                                   {".profile", false},  {"a/.git/config", false},
                                                   {"twice.txt", true},  {"folder", true}};
    // Only last parts: "sub/exists.txt" and "missing/sub/new.txt" take the
    // places of earlier files.
    std::vector<std::pair<std::string, bool>> flat{{"exists.txt", true}, {"exists.txt", true},
                                                   {".profile", false},  {"twice.txt", true},
                                                   {"new.txt", true},    {"folder", true}};
    if (fs::is_symlink(save.path() / "link.txt")) {
        tree.emplace_back("link.txt", true);
        flat.emplace_back("link.txt", true);
    }
    EXPECT_EQ(shown(guarded_files(save.path(), files, NameLayout::tree)), tree);
    EXPECT_EQ(shown(guarded_files(save.path(), files, NameLayout::flat)), flat);
}

// What holds a place is the system's to say: where letter case makes no
// difference, a file of another case holds it.
TEST(GuardedFiles, AnExistingNameInAnotherCaseReplacesWhereTheSystemIgnoresCase) {
    test::TempFolder save;
    save.write("Sub/ReadMe.txt", "x");
    const std::vector<std::pair<std::string, bool>> expected =
        file_system::NAMES_IGNORE_CASE
            ? std::vector<std::pair<std::string, bool>>{{"Sub/README.TXT", true}}
            : std::vector<std::pair<std::string, bool>>{};
    EXPECT_EQ(shown(guarded_files(save.path(), listed({"Sub/README.TXT"}), NameLayout::tree)),
              expected);
}

TEST(GuardedFiles, NoneWhenTheSaveFolderCannotBeOpened) {
    test::TempFolder temp;
    EXPECT_TRUE(
        guarded_files(temp.path() / "missing", listed({".x", "a"}), NameLayout::tree).empty());
}

}  // namespace
}  // namespace zok
