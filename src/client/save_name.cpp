/*
 * Splits a listing name into folder and file parts and refuses it if a part could be misread by
 * the file system. save_name() checks the bounds first, then drops the folders for a flat layout,
 * then checks the parts that remain. Nothing here touches the disk.
 */
#include "client/save_name.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zok {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> split_parts(const std::string& name) {
    // Starts with one part, so the result is never empty: "" gives one empty part, and "a//b"
    // gives "a", "" and "b".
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

// Changes ASCII letters only, whatever the locale, so the UTF-8 bytes of the superscript digits
// stay intact.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows opens the device whatever extension follows ("con.txt" is CON) and
// whatever spaces end the name before it ("con .txt" too).
bool is_device_name(const std::string& part) {
    static constexpr std::array<std::string_view, 30> DEVICES = {
        "con",  "prn",  "aux",  "nul",         "conin$",      "conout$",
        "com1", "com2", "com3", "com4",        "com5",        "com6",
        "com7", "com8", "com9", "com\xC2\xB9", "com\xC2\xB2", "com\xC2\xB3",
        "lpt1", "lpt2", "lpt3", "lpt4",        "lpt5",        "lpt6",
        "lpt7", "lpt8", "lpt9", "lpt\xC2\xB9", "lpt\xC2\xB2", "lpt\xC2\xB3"};
    // Cuts at the first dot, then trims spaces: "CON .tar.gz" becomes "CON ", then "CON", and
    // matches as "con". For a stem of spaces only, npos + 1 wraps to 0 and everything is erased.
    std::string stem = part.substr(0, part.find('.'));
    stem.erase(stem.find_last_not_of(' ') + 1);
    std::transform(stem.begin(), stem.end(), stem.begin(), lower);
    return std::find(DEVICES.begin(), DEVICES.end(), stem) != DEVICES.end();
}

bool within_bounds(const std::vector<std::string>& parts) {
    return parts.size() <= MAX_NAME_PARTS &&
           std::all_of(parts.begin(), parts.end(),
                       [](const std::string& part) { return part.size() <= MAX_NAME_PART_BYTES; });
}

bool is_allowed(const std::string& part, NameRules rules) {
    // Refusing an empty part here is also what makes part.back() valid below.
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
    if (name.size() > MAX_NAME_BYTES) {
        return std::nullopt;
    }
    std::vector<std::string> parts = split_parts(name);
    if (!within_bounds(parts)) {
        return std::nullopt;
    }
    if (layout == NameLayout::flat) {
        // Keeps the last part alone: "a/b/c.txt" leaves "c.txt". The parts dropped were still held
        // to the bounds above.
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

std::string place_of(const SaveName& name) {
    std::string place;
    for (const std::string& folder : name.folders) place += folder + "/";
    return place + name.file;
}

bool is_hidden(const SaveName& name) {
    // One dotted folder is enough: "a/.b/c.txt" counts as hidden.
    const auto hidden = [](const std::string& part) { return part.starts_with('.'); };
    return hidden(name.file) || std::any_of(name.folders.begin(), name.folders.end(), hidden);
}

}  // namespace zok
