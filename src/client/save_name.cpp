#include "client/save_name.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zok {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> split_parts(const std::string& name) {
    std::vector<std::string> parts(1);
    for (const char c : name) {
        if (is_separator(c)) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// UTF-8 keeps every byte below 0x80 for ASCII, so bytes are enough here.
bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows opens the device whatever extension follows: "con.txt" is CON.
bool is_device_name(const std::string& part) {
    static constexpr std::array<std::string_view, 22> DEVICES = {
        "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
        "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    std::string stem = part.substr(0, part.find('.'));
    std::transform(stem.begin(), stem.end(), stem.begin(), lower);
    return std::find(DEVICES.begin(), DEVICES.end(), stem) != DEVICES.end();
}

bool is_allowed(const std::string& part, NameRules rules) {
    if (part.empty() || part == "." || part == ".." ||
        std::any_of(part.begin(), part.end(), is_control)) {
        return false;
    }
    if (rules == NameRules::posix) {
        return true;
    }
    return part.find(':') == std::string::npos && part.back() != '.' && part.back() != ' ' &&
           !is_device_name(part);
}

}  // namespace

std::optional<SaveName> save_name(const std::string& name, NameLayout layout, NameRules rules) {
    std::vector<std::string> parts = split_parts(name);
    if (layout == NameLayout::flat) {
        parts.erase(parts.begin(), parts.end() - 1);
    }
    if (!std::all_of(parts.begin(), parts.end(),
                     [rules](const std::string& part) { return is_allowed(part, rules); })) {
        return std::nullopt;
    }
    std::string file = std::move(parts.back());
    parts.pop_back();
    return SaveName{std::move(parts), std::move(file)};
}

}  // namespace zok
