#include "client/partial_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/test_data.h"
#include "net/failure.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PartialFile, TakesItsPlaceOnlyWhenCommitted) {
    test::TempFolder folder;
    const auto destination = folder.write("a.txt", "old");
    {
        PartialFile abandoned(destination);
        abandoned.write(bytes_of("never seen"));
        EXPECT_EQ(abandoned.path().parent_path(), folder.path());
        EXPECT_THAT(test::folder_entries(folder.path()), SizeIs(2));
    }
    EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre("a.txt"));
    EXPECT_EQ(test::read_file(destination), "old");

    PartialFile file(destination);
    file.write(bytes_of("new "));
    file.write(bytes_of("bytes"));
    file.commit();
    EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre("a.txt"));
    EXPECT_EQ(test::read_file(destination), "new bytes");
}

TEST(PartialFile, TwoAtOnceInOneFolderHaveTheirOwnNames) {
    test::TempFolder folder;
    PartialFile first(folder.path() / "a.txt");
    PartialFile second(folder.path() / "a.txt");
    EXPECT_NE(first.path(), second.path());
}

TEST(PartialFile, MissingFolderFails) {
    test::TempFolder folder;
    EXPECT_THROW(PartialFile(folder.path() / "missing" / "a.txt"), Failure);
}

}  // namespace
}  // namespace zok
