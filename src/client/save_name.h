#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zok {

// Which system's file names a name must be valid on.
enum class NameRules { posix, windows };

#ifdef _WIN32
inline constexpr NameRules HOST_NAME_RULES = NameRules::windows;
#else
inline constexpr NameRules HOST_NAME_RULES = NameRules::posix;
#endif

// flat: only the name's last part, directly in the save folder.
// tree: every part, so the listing's folders are recreated.
enum class NameLayout { flat, tree };

// Bounds on a listing name, so that no name makes a path of any length or
// depth: its bytes, its parts and the bytes of each part.
inline constexpr std::size_t MAX_NAME_BYTES = 4096;
inline constexpr std::size_t MAX_NAME_PARTS = 64;
inline constexpr std::size_t MAX_NAME_PART_BYTES = 255;

// Where a listing name goes under the save folder.
struct SaveName {
    std::vector<std::string> folders;  // outermost first
    std::string file;

    bool operator==(const SaveName&) const = default;
};

// The names come from the server, so none may lead out of the save folder or
// mean something else to the file system: a name is split into parts at every
// "/" and every "\" whatever the rules, and a part is refused when it is
// empty, "." or "..", or holds a control character (NUL included). With the
// windows rules a part is also refused when it holds ":" (a drive or a
// stream), ends with a dot or a space (the system drops them), or is a device
// name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9, COM¹-COM³, LPT1-LPT9,
// LPT¹-LPT³, with spaces after it or any extension).
//
// A name beyond the bounds above is refused whatever the layout. Otherwise
// flat checks only the last part and drops the rest unread; tree checks every
// part, so an empty part ("a//b", a leading or trailing separator) refuses
// the name. Nothing when the name is refused.
std::optional<SaveName> save_name(const std::string& name, NameLayout layout,
                                  NameRules rules = HOST_NAME_RULES);

// Its place under the save folder, the parts joined by "/".
std::string place_of(const SaveName& name);

// Whether the name lies hidden under the save folder: its file's name or one
// of its folders' begins with ".".
bool is_hidden(const SaveName& name);

}  // namespace zok
