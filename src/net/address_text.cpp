/*
 * Decides from the characters alone whether text has the form of an IPv4 address or a host name,
 * and cuts a host from its port. Both checks walk the text through one dot splitter and differ in
 * the test they hand it. The split does not run those checks, so the host it returns may still be
 * no valid name.
 */
#include "net/address_text.h"

#include <algorithm>
#include <cstddef>

namespace zok {

namespace {

constexpr std::size_t MAX_HOST_NAME_LENGTH = 253;
constexpr std::size_t MAX_LABEL_LENGTH = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_label_character(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_address_part(std::string_view part) {
    // At most three digits keep the value below 1000, so the sum cannot overflow.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) {
        return false;
    }
    if (part.size() > 1 && part.front() == '0') return false;
    int value = 0;
    for (const char c : part) value = value * 10 + (c - '0');
    return value <= 255;
}

// Calls check on each dot-separated part; false as soon as one fails.
template <typename Check>
bool every_part(std::string_view text, Check check) {
    for (;;) {
        const std::size_t dot = text.find('.');
        // Without a dot left, substr takes the whole rest. A trailing dot gives one more, empty
        // part: "a." is checked as "a" and "".
        if (!check(text.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

bool is_dotted_ipv4(std::string_view text) {
    return std::count(text.begin(), text.end(), '.') == 3 && every_part(text, is_address_part);
}

bool is_host_name_or_ipv4(std::string_view text) {
    if (text.empty() || text.size() > MAX_HOST_NAME_LENGTH) return false;
    // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole text is the last
    // label.
    const std::string_view last_label = text.substr(text.rfind('.') + 1);
    if (!last_label.empty() && std::all_of(last_label.begin(), last_label.end(), is_digit)) {
        return is_dotted_ipv4(text);
    }
    return every_part(text, [](std::string_view label) {
        return !label.empty() && label.size() <= MAX_LABEL_LENGTH &&
               std::all_of(label.begin(), label.end(), is_label_character);
    });
}

std::optional<HostAndPort> split_host_and_port(std::string_view text) {
    if (text.starts_with("tcp://")) text.remove_prefix(6);
    // The last colon divides: "[::1]:80" gives "[::1]" and "80", while "::1:80" leaves the host
    // "::1", refused below for its colons.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    return HostAndPort{std::string(host), std::string(port)};
}

}  // namespace zok
