#pragma once

#include <string>
#include <string_view>

namespace zok {

// The form in which Windows takes a path of any length: "\\?\C:\a\b" for
// "C:\a\b", "\\?\UNC\host\share\a" for "\\host\share\a". The system reads
// that form as it stands, so here "/" becomes "\", empty and "." parts go
// and ".." takes the part before it away (never the drive or the share). A
// path that is not absolute from a drive or a share, or is in that form
// already, is returned as it was.
std::wstring extended_length_form(std::wstring_view path);

}  // namespace zok
