#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "protocol/wire_json.h"

namespace zok {

// One entry of a server's listing, as far as it could be read. (The server
// lists its files as ListingEntry, a type of its own.)
struct ListedFile {
    // The "name" it is fetched by, when the entry has one that is a string.
    std::optional<std::string> name{};
    // The "size" in bytes as the server gave it, when that is a number.
    std::optional<double> size{};

    bool operator==(const ListedFile&) const = default;
};

// A server's listing, read once as it arrives. An unreadable entry does not
// hide the rest: every entry stays, to be fetched by its name if it has one,
// while only the whole ones before it are fit to show.
struct Listing {
    std::vector<ListedFile> entries;
    // The leading entries that have both a name and a size.
    std::size_t whole = 0;
    // Why the listing, or the entry after the whole ones, could not be read.
    std::optional<FailureReport> failure;
};

// The "files" of a listing answer: an array of objects with a string "name"
// and a numeric "size".
Listing read_listing(const Json& files);

}  // namespace zok
