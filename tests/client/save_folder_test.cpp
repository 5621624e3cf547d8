/*
 * Checks that turning a received name into a place under the save folder creates the needed
 * subfolders and does not leave that folder by way of a link. resolve_destination has three
 * outcomes here: a destination to write through, an empty result for a name the rules refuse, and
 * a thrown Failure when something on disk is in the way. The tests compare whole directory trees,
 * so a stray folder or file counts as an error. The last test repeats the link case while another
 * thread keeps changing the folder.
 */
#include "client/save_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "base/failure.h"
#include "client/partial_file.h"
#include "client/test_data.h"
#include "protocol/digest.h"
#include "support/failure_of.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Saves content as a download would: through the destination's handle only.
void save(const Destination& destination, std::string_view content) {
    PartialFile file(destination);
    file.write(as_bytes(content));
    file.commit();
}

// Every entry under folder, links shown as "-> target" and not followed.
std::map<std::string, std::string> entries_of(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    // The iterator's default options do not descend into linked folders, so a link's target is not
    // listed as if it were inside.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
        const std::string name = it->path().lexically_relative(folder).generic_string();
        // This has to come before is_directory(), which follows links and would show a link to a
        // folder as "<folder>".
        if (it->is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            entries[name] = "<folder>";
        } else {
            entries[name] = test::read_file(it->path());
        }
    }
    return entries;
}

TEST(SaveFolder, CreatesMissingFoldersOneLevelAtATime) {
    test::TempFolder temp;
    save(*resolve_destination(temp.path(), "a/b/c.txt", NameLayout::tree), "c");
    // Backslashes separate parts too, and "a/b" already exists from the line before, so existing
    // folders must be reused rather than reported as a conflict.
    save(*resolve_destination(temp.path(), "a\\b\\d.txt", NameLayout::tree), "d");
    save(*resolve_destination(temp.path(), "a/e.txt", NameLayout::tree), "e");
    // Only the last part is used: no folder is made for the others.
    save(*resolve_destination(temp.path(), "x/y/f.txt", NameLayout::flat), "f");
    EXPECT_EQ(entries_of(temp.path()), (std::map<std::string, std::string>{
                                           {"a", "<folder>"},
                                           {"a/b", "<folder>"},
                                           {"a/b/c.txt", "c"},
                                           {"a/b/d.txt", "d"},
                                           {"a/e.txt", "e"},
                                           {"f.txt", "f"},
                                       }));
}

TEST(SaveFolder, RefusedNamesMakeNothing) {
    test::TempFolder temp;
    // Most of these begin with acceptable parts. If folders were made while the name was still
    // being read, "a/b//c.txt" would leave "a/b" behind, so the whole name has to be judged first.
    for (const char* name : {"a/b//c.txt", "a/../../c.txt", "a/b/", "a/./c.txt"}) {
        EXPECT_FALSE(resolve_destination(temp.path(), name, NameLayout::tree)) << name;
    }
    // The Windows rules are passed explicitly so that the colon is refused on whichever system
    // runs the test.
    EXPECT_FALSE(resolve_destination(temp.path(), "a/c:d", NameLayout::tree, NameRules::windows));
    EXPECT_THAT(test::folder_entries(temp.path()), IsEmpty());
}

// What stands where a folder of the name should be.
struct Obstacle {
    // Also becomes the test's name suffix, so it may hold only characters GoogleTest accepts
    // there, such as letters and digits.
    const char* what;
    std::string name;
    // Runs once "save/inner" and "outside" exist, so a case may link to either or put something
    // inside them.
    std::function<void(const fs::path& save, const fs::path& outside)> make;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter in place of its raw
// bytes.
void PrintTo(const Obstacle& obstacle, std::ostream* out) { *out << obstacle.what; }

class SaveFolderObstacle : public ::testing::TestWithParam<Obstacle> {};

TEST_P(SaveFolderObstacle, FailsAndWritesNothingAnywhere) {
    const Obstacle& c = GetParam();
    test::TempFolder temp;
    const fs::path save_path = temp.path() / "save";
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(save_path / "inner");
    fs::create_directories(outside);
    c.make(save_path, outside);
    // Taken after the obstacle is in place and from the common parent, so the later comparison
    // covers the save folder, the outside folder and the obstacle itself.
    const auto before = entries_of(temp.path());

    const Failure failure =
        test::failure_of([&] { resolve_destination(save_path, c.name, NameLayout::tree); });

    // The names themselves are valid, so the result is a thrown failure, not the empty optional
    // that a refused name gives.
    EXPECT_EQ(failure.kind(), "NotADirectoryError");
    EXPECT_EQ(entries_of(temp.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFolderObstacle,
    ::testing::Values(Obstacle{"LinkToAnOutsideFolder", "link/x.txt",
                               [](const fs::path& save, const fs::path& outside) {
                                   fs::create_directory_symlink(outside, save / "link");
                               }},
                      Obstacle{"LinkDeeperDown", "inner/link/x.txt",
                               [](const fs::path& save, const fs::path& outside) {
                                   // The first level is a real folder and only the second is a
                                   // link, so checking just the first part of the name would miss
                                   // it.
                                   fs::create_directory_symlink(outside, save / "inner" / "link");
                               }},
                      Obstacle{"RelativeLinkThatClimbs", "link/x.txt",
                               [](const fs::path& save, const fs::path&) {
                                   // A relative target is resolved from the folder holding the
                                   // link: "save/../outside" is the same outside folder.
                                   fs::create_directory_symlink("../outside", save / "link");
                               }},
                      Obstacle{"LinkToAFolderInside", "link/x.txt",
                               [](const fs::path& save, const fs::path&) {
                                   // The target lies within the save folder and is still refused:
                                   // being a link is what counts, not where it leads.
                                   fs::create_directory_symlink("inner", save / "link");
                               }},
                      Obstacle{"DanglingLink", "link/x.txt",
                               [](const fs::path& save, const fs::path& outside) {
                                   // The target does not exist, and creating it through the link
                                   // would show up as a new entry under "outside".
                                   fs::create_directory_symlink(outside / "missing", save / "link");
                               }},
                      Obstacle{"FileWhereAFolderShouldBe", "inner/file/x.txt",
                               [](const fs::path& save, const fs::path&) {
                                   std::FILE* file =
                                       std::fopen((save / "inner" / "file").string().c_str(), "w");
                                   // The content lets the before and after comparison notice a
                                   // file that was truncated or overwritten, not only one that was
                                   // removed.
                                   std::fputs("kept", file);
                                   std::fclose(file);
                               }}),
    [](const auto& tested) { return std::string(tested.param.what); });

TEST(SaveFolder, ItsOwnPathMayPassThroughALink) {
    test::TempFolder temp;
    fs::create_directory(temp.path() / "real");
    fs::create_directory_symlink("real", temp.path() / "chosen");
    // Only the folders named by the sender must not be links. The save folder's own path may
    // contain one, and the file then lands in "real/sub".
    save(*resolve_destination(temp.path() / "chosen", "sub/x.txt", NameLayout::tree), "x");
    EXPECT_EQ(test::read_file(temp.path() / "real" / "sub" / "x.txt"), "x");
}

TEST(SaveFolder, ItsOwnPathMustBeAFolder) {
    test::TempFolder temp;
    const fs::path file = temp.write("file", "kept");
    EXPECT_EQ(test::failure_of([&] { SaveFolder{temp.path() / "missing"}; }).kind(),
              "FileNotFoundError");
    // An existing file gets a different kind from a missing path, so callers can tell the two
    // apart.
    EXPECT_EQ(test::failure_of([&] { SaveFolder{file}; }).kind(), "NotADirectoryError");
}

// Only Linux swaps two names atomically.
#ifndef _WIN32
// A folder of the name swapped for a link to an outside folder, over and
// over, while files are saved: the opened folder stays the one that was
// checked, so nothing ever lands outside.
TEST(SaveFolder, SwappingAFolderForALinkNeverLeadsOutside) {
    test::TempFolder temp;
    const fs::path save_path = temp.path() / "save";
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(save_path / "sub");
    fs::create_directories(outside);
    // The link starts under a spare name next to the real folder. Each exchange trades the two, so
    // "sub" is a link after an odd number of swaps and the folder again after an even number.
    fs::create_directory_symlink(outside, save_path / "spare");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            ::renameat2(AT_FDCWD, (save_path / "sub").c_str(), AT_FDCWD,
                        (save_path / "spare").c_str(), RENAME_EXCHANGE);
        }
    });
    // Until both outcomes were seen a good many times: a busy machine may
    // leave the swapping thread waiting for a while.
    int saved = 0;
    int refused = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both counts must reach 200, which shows that the swap was met in both states. The deadline
    // only stops a stalled run from hanging, and the checks at the end then fail.
    while ((saved < 200 || refused < 200) && std::chrono::steady_clock::now() < give_up) {
        try {
            save(*resolve_destination(save_path, "sub/x.txt", NameLayout::tree), "x");
            ++saved;
        } catch (const Failure&) {
            // The refusal may come from resolving or from saving. Either is acceptable as long as
            // nothing appears outside.
            ++refused;
        }
    }
    stop = true;
    // The thread uses stop and the paths by reference, so it has to finish before they go out of
    // scope.
    swapper.join();

    EXPECT_THAT(test::folder_entries(outside), IsEmpty());
    EXPECT_GE(saved, 200);
    EXPECT_GE(refused, 200);
}
#endif

}  // namespace
}  // namespace zok
