#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zok {

using Json = nlohmann::ordered_json;

// Writes a JSON value the way every peer writes it: printable ASCII only
// (other characters as \u escapes of their UTF-16 units, in lowercase hex),
// ", " between members and ": " after keys, no line breaks. Bytes of a
// string that are not UTF-8 are written as the escapes \udc80 to \udcff.
std::string to_wire_json(const Json& value);

// Reads a JSON payload as UTF-8 text; escapes \udc80 to \udcff that stand
// alone become the single bytes 0x80 to 0xff again. Throws Failure of kind
// UnicodeDecodeError, JSONDecodeError, or RecursionError for nesting deeper
// than 1000 levels.
Json parse_wire_json(std::string_view payload);

}  // namespace zok
