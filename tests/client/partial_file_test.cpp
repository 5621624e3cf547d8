/*
 * Checks how a download reaches its final name: bytes go into a separately named file in the
 * destination folder, and only commit gives them the wanted name. Each test builds a Destination
 * from a temporary folder, writes through a PartialFile and then compares the folder's entries and
 * contents. Destroying an uncommitted file has to remove it, and several tests rely on that
 * through scopes. The remaining tests cover folders renamed or removed after the Destination was
 * made, and names already taken by files or links.
 */
#include "client/partial_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "client/test_data.h"
#include "protocol/digest.h"
#include "support/failure_of.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::SizeIs;

TEST(PartialFile, TakesItsPlaceOnlyWhenCommitted) {
    test::TempFolder folder;
    const auto destination = folder.write("a.txt", "old");
    const Destination place = test::destination_in(folder.path(), "a.txt");
    {
        // The braces matter: leaving them destroys the object without a commit, and the checks
        // after them expect that to have deleted its file.
        PartialFile abandoned(place);
        abandoned.write(as_bytes("never seen"));
        EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre(abandoned.name(), "a.txt"));
    }
    EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre("a.txt"));
    EXPECT_EQ(test::read_file(destination), "old");

    PartialFile file(place);
    // Successive writes append, so "new " and "bytes" must come out as "new bytes".
    file.write(as_bytes("new "));
    file.write(as_bytes("bytes"));
    file.commit();
    EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre("a.txt"));
    EXPECT_EQ(test::read_file(destination), "new bytes");
}

TEST(PartialFile, TwoAtOnceInOneFolderHaveTheirOwnNames) {
    test::TempFolder folder;
    const Destination place = test::destination_in(folder.path(), "a.txt");
    // Both objects are alive and uncommitted, and share one destination, so a name derived from
    // "a.txt" alone would collide.
    PartialFile first(place);
    PartialFile second(place);
    EXPECT_NE(first.name(), second.name());
}

// The folder's handle, not its path, says where the file goes.
TEST(PartialFile, StaysWithTheFolderItWasGiven) {
    test::TempFolder folder;
    fs::create_directory(folder.path() / "old");
    const Destination place = test::destination_in(folder.path() / "old", "a.txt");
    fs::rename(folder.path() / "old", folder.path() / "new");
    // A new folder takes over the old path. If the path were looked up again, the file would land
    // here instead of in "new", and both checks below would fail.
    fs::create_directory(folder.path() / "old");
    PartialFile file(place);
    file.write(as_bytes("moved"));
    file.commit();
    EXPECT_EQ(test::read_file(folder.path() / "new" / "a.txt"), "moved");
    EXPECT_THAT(test::folder_entries(folder.path() / "old"), SizeIs(0));

    fs::remove_all(folder.path() / "new");
    // The braces create a temporary. With parentheses the statement would declare a variable
    // called place instead of using the captured one.
    EXPECT_EQ(test::failure_of([&] { PartialFile{place}; }).kind(), "FileNotFoundError");
}

// A link under the destination's name is replaced, never written through.
TEST(PartialFile, ReplacesALinkAndLeavesItsTarget) {
    test::TempFolder folder;
    const fs::path outside = folder.write("outside/target.txt", "outside");
    fs::create_directory(folder.path() / "save");
    fs::create_symlink(outside, folder.path() / "save" / "a.txt");
    const Destination place = test::destination_in(folder.path() / "save", "a.txt");
    PartialFile file(place);
    file.write(as_bytes("downloaded"));
    file.commit();
    // Reading "a.txt" would give "downloaded" even if the bytes had gone through the link, so this
    // check and the one on the outside file are what tell the two apart.
    EXPECT_FALSE(fs::is_symlink(folder.path() / "save" / "a.txt"));
    EXPECT_EQ(test::read_file(folder.path() / "save" / "a.txt"), "downloaded");
    EXPECT_EQ(test::read_file(outside), "outside");
}

// A destination that may not replace keeps whatever has its name, a link
// included, and the partial file goes.
TEST(PartialFile, WithoutLeaveToReplaceTakesOnlyAFreePlace) {
    test::TempFolder folder;
    const fs::path existing = folder.write("taken.txt", "mine");
#ifndef _WIN32
    fs::create_symlink(folder.path() / "nowhere", folder.path() / "link.txt");
#endif
    for (const char* taken : {"taken.txt", "link.txt"}) {
        // exists() follows links and reports false for the dangling one, hence the is_symlink()
        // test first. Where no link was made, the name is skipped.
        if (!fs::is_symlink(folder.path() / taken) && !fs::exists(folder.path() / taken)) continue;
        SCOPED_TRACE(taken);
        Destination place = test::destination_in(folder.path(), taken);
        place.may_replace = false;
        PartialFile file(place);
        file.write(as_bytes("downloaded"));
        // The conflict shows up at commit, not at construction or writing. The partial file is
        // then removed as the loop body ends, which the final count depends on.
        EXPECT_EQ(test::failure_of([&] { file.commit(); }).kind(), "FileExistsError");
    }
    Destination free_place = test::destination_in(folder.path(), "free.txt");
    free_place.may_replace = false;
    PartialFile file(free_place);
    file.write(as_bytes("downloaded"));
    file.commit();

    EXPECT_EQ(test::read_file(existing), "mine");
    EXPECT_EQ(test::read_file(folder.path() / "free.txt"), "downloaded");
    // "taken.txt" and "free.txt" make two entries, and the link, where made, a third. Any leftover
    // partial file would raise the count.
    EXPECT_EQ(test::folder_entries(folder.path()).size(),
              fs::is_symlink(folder.path() / "link.txt") ? 3u : 2u);
}

}  // namespace
}  // namespace zok
