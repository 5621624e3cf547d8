/*
 * Runs read_listing over a table of JSON texts and compares what it returns: the entries, the
 * count of whole entries and the failure. One test walks the table, and each row carries both the
 * input and the full expected result. The flawed rows hold two rules together: reading goes on
 * past a bad entry, while the count and the failure stay with the first flaw.
 */
#include "client/listing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zok {
namespace {

struct ListingCase {
    std::string what;
    std::string files;  // the listing's "files" as the server sent them
    // A flawed entry keeps its place, with what could be read and defaults for the rest: {"size":
    // 2} is expected as a size of 2 with the default name, and "x" as an entry of defaults only.
    std::vector<ListedFile> entries;
    // Counts the entries before the first flaw, not the sound ones overall. In "no name" the first
    // and third entries are sound, yet the count is 1.
    std::size_t whole;
    // The failure's kind and text; empty when the listing reads whole.
    std::string kind;
    std::string text;
};

const std::vector<ListingCase> LISTINGS = {
    {"whole entries",
     R"([{"name": "a.txt", "size": 5}, {"name": "資料/メモ 1.txt", "size": 1572864}])",
     {{.name = "a.txt", .size = 5}, {.name = "資料/メモ 1.txt", .size = 1572864}},
     2,
     "",
     ""},
    {"empty", "[]", {}, 0, "", ""},
    {"size a fraction, other keys",
     R"([{"name": "a.txt", "size": 1.5, "mtime": 3}])",
     {{.name = "a.txt", .size = 1.5}},
     1,
     "",
     ""},
    {"no name",
     R"([{"name": "one.txt", "size": 1}, {"size": 2}, {"name": "three.txt", "size": 3}])",
     {{.name = "one.txt", .size = 1}, {.size = 2}, {.name = "three.txt", .size = 3}},
     1,
     "KeyError",
     "'name'"},
    {"name not a string",
     R"([{"name": 7, "size": 1}])",
     {{.size = 1}},
     0,
     "TypeError",
     "'name' is not a string: 7"},
    {"no size",
     R"([{"name": "one.txt", "size": 1}, {"name": "two.txt"}])",
     {{.name = "one.txt", .size = 1}, {.name = "two.txt"}},
     1,
     "KeyError",
     "'size'"},
    {"size not a number",
     R"([{"name": "one.txt", "size": 1}, {"name": "two.txt", "size": "2"}])",
     {{.name = "one.txt", .size = 1}, {.name = "two.txt"}},
     1,
     "TypeError",
     "'size' is not a number: \"2\""},
    {"size a truth value",
     R"([{"name": "a.txt", "size": true}])",
     {{.name = "a.txt"}},
     0,
     "TypeError",
     "'size' is not a number: true"},
    {"size quoted as the wire writes it",
     R"([{"name": "a.txt", "size": "五"}])",
     {{.name = "a.txt"}},
     0,
     "TypeError",
     "'size' is not a number: \"\\u4e94\""},
    {"first entry not an object",
     R"(["one.txt"])",
     {{}},
     0,
     "TypeError",
     "listing entry is not an object: \"one.txt\""},
    {"only the first flaw is told",
     R"([{"size": 1}, "x", {"name": "b.txt", "size": 2}])",
     {{.size = 1}, {}, {.name = "b.txt", .size = 2}},
     0,
     "KeyError",
     "'name'"},
    {"not an array",
     R"({"name": "a.txt"})",
     {},
     0,
     "TypeError",
     "the listing is not an array: {\"name\": \"a.txt\"}"},
};

TEST(Listing, ReadsEveryEntryAndTellsTheFirstFlaw) {
    for (const ListingCase& c : LISTINGS) {
        // All rows share the same assertions, so the trace is what names the failing row.
        SCOPED_TRACE(c.what);
        const Listing listing = read_listing(Json::parse(c.files));
        EXPECT_EQ(listing.entries, c.entries);
        EXPECT_EQ(listing.whole, c.whole);
        if (c.kind.empty()) {
            EXPECT_FALSE(listing.failure);
        } else {
            // Must be an ASSERT, as the next lines read through the failure. It leaves the whole
            // test, so later rows are not run after it.
            ASSERT_TRUE(listing.failure);
            EXPECT_EQ(listing.failure->kind, c.kind);
            EXPECT_EQ(listing.failure->text, c.text);
        }
    }
}

}  // namespace
}  // namespace zok
