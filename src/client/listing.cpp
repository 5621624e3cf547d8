/*
 * Turns the JSON of a listing into a Listing in one pass. For each entry, entry_of() keeps
 * whatever can be read, while flaw_of() is asked until it reports the first flaw, which becomes
 * the listing's failure. An empty array gives no entries and no failure.
 */
#include "client/listing.h"

namespace zok {

namespace {

ListedFile entry_of(const Json& entry) {
    ListedFile read;
    if (!entry.is_object()) {
        return read;
    }
    if (const auto name = entry.find("name"); name != entry.end() && name->is_string()) {
        read.name = name->get<std::string>();
    }
    if (const auto size = entry.find("size"); size != entry.end() && size->is_number()) {
        // Whole numbers become doubles too, exact up to 2^53.
        read.size = size->get<double>();
    }
    return read;
}

// What keeps the entry from being whole, in the order it is looked for.
std::optional<FailureReport> flaw_of(const Json& entry) {
    // Asked first, so a bare number is reported as no object, not as lacking a name.
    if (!entry.is_object()) {
        return FailureReport{TYPE_ERROR, "listing entry is not an object: " + to_wire_json(entry)};
    }
    const auto name = entry.find("name");
    if (name == entry.end()) {
        return FailureReport{KEY_ERROR, "'name'"};
    }
    if (!name->is_string()) {
        return FailureReport{TYPE_ERROR, "'name' is not a string: " + to_wire_json(*name)};
    }
    const auto size = entry.find("size");
    if (size == entry.end()) {
        return FailureReport{KEY_ERROR, "'size'"};
    }
    if (!size->is_number()) {
        return FailureReport{TYPE_ERROR, "'size' is not a number: " + to_wire_json(*size)};
    }
    return std::nullopt;
}

}  // namespace

Listing read_listing(const Json& files) {
    Listing listing;
    if (!files.is_array()) {
        listing.failure =
            FailureReport{TYPE_ERROR, "the listing is not an array: " + to_wire_json(files)};
        return listing;
    }
    for (const Json& entry : files) {
        listing.entries.push_back(entry_of(entry));
        // The first flaw stops the count but not the loop: of three entries whose second lacks a
        // size, three are kept, whole is 1 and the failure is KEY_ERROR.
        if (!listing.failure) {
            listing.failure = flaw_of(entry);
            if (!listing.failure) {
                ++listing.whole;
            }
        }
    }
    return listing;
}

}  // namespace zok
