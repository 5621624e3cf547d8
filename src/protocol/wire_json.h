#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace zok {

using Json = nlohmann::ordered_json;

// Writes a JSON value the way every peer writes it: printable ASCII only
// (other characters as \u escapes of their UTF-16 units, in lowercase hex),
// ", " between members and ": " after keys, no line breaks. Bytes of a
// string that are not UTF-8 are written as the escapes \udc80 to \udcff.
std::string to_wire_json(const Json& value);

// What one document may cost to read. Each value takes a few dozen bytes in
// memory whatever its size on the wire, so a peer's document is bounded in
// values as well as in bytes.
struct JsonLimits {
    std::size_t max_nesting = 1000;
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

// Reads a JSON payload as UTF-8 text; escapes \udc80 to \udcff that stand
// alone become the single bytes 0x80 to 0xff again. Throws Failure of kind
// UnicodeDecodeError, JSONDecodeError (also for more values than the limits
// allow), or RecursionError for nesting deeper than they allow.
Json parse_wire_json(std::string_view payload, const JsonLimits& limits = {});

}  // namespace zok
