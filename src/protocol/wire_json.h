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

// Reads a JSON payload as UTF-8 text. Throws Failure of kind
// UnicodeDecodeError or JSONDecodeError.
Json parse_wire_json(std::string_view payload);

}  // namespace zok
