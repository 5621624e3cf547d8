#pragma once

#include <string_view>

namespace zok {

// Four decimal parts from 0 to 255 joined by dots, without leading zeros
// (which some readers take for octal).
bool is_dotted_ipv4(std::string_view text);

// A host name a resolver will take as a name: labels of 1 to 63 ASCII
// letters, digits and hyphens joined by dots, at most 253 characters in all,
// or a dotted IPv4 address. A name whose last label is all digits counts
// only as an address, since resolvers read shorthand like "127.1" as one.
bool is_host_name_or_ipv4(std::string_view text);

}  // namespace zok
