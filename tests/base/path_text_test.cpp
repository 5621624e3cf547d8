/*
 * Checks that path_from_utf8() and utf8_of() undo each other, in memory and through names read
 * back from a real folder, using one table for both.
 */
#include "base/path_text.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace zok {
namespace {

// The same name twice, as plain bytes and as char8_t; the plain literals count on the compiler
// encoding them as UTF-8.
struct TextCase {
    std::string utf8;
    std::u8string expected;
};

const std::vector<TextCase>& cases() {
    static const std::vector<TextCase> table = {
        {"plain.txt", u8"plain.txt"},
        {"会議.txt", u8"会議.txt"},
        {"Résumé 会議 notes-1.txt", u8"Résumé 会議 notes-1.txt"},
        {"", u8""},
    };
    return table;
}

TEST(PathText, Utf8MakesTheSamePathAndComesBackUnchanged) {
    for (const TextCase& c : cases()) {
        SCOPED_TRACE(c.utf8);
        const std::filesystem::path path = path_from_utf8(c.utf8);
        // GoogleTest as built here cannot print a std::u8string.
        EXPECT_TRUE(path.u8string() == c.expected);
        EXPECT_EQ(utf8_of(path), c.utf8);
        // Starts from a path built without path_from_utf8(), so errors that cancel out in the
        // round trip still show.
        EXPECT_EQ(utf8_of(std::filesystem::path(c.expected)), c.utf8);
    }
}

TEST(PathText, AFileMadeUnderAUtf8NameIsListedUnderThatName) {
    for (const TextCase& c : cases()) {
        // An empty name cannot be a file.
        if (c.utf8.empty()) continue;
        SCOPED_TRACE(c.utf8);
        test::TempFolder folder;
        folder.write(path_from_utf8(c.utf8), "x");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            names.push_back(utf8_of(entry.path().filename()));
        }
        // Comparing the whole list also rules out a second entry.
        EXPECT_EQ(names, std::vector<std::string>{c.utf8});
    }
}

}  // namespace
}  // namespace zok
