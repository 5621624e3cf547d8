#pragma once

#include <QString>
#include <string_view>

namespace zok {

// The most characters (code points) shown of one text from a peer.
inline constexpr qsizetype SHOWN_TEXT_LIMIT = 200;

// Text from a peer or the file system as the window shows it: a text longer
// than SHOWN_TEXT_LIMIT keeps its first SHOWN_TEXT_LIMIT - 1 characters and
// ends in "…", so a huge name costs no more to lay out than a short one.
// Control characters (U+0000-U+001F, U+007F-U+009F), the line and paragraph
// separators (U+2028, U+2029) and the bidirectional embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069) become U+FFFD, so a name can
// neither break a row or a line nor make it read in another order than it is.
QString shown_text(QStringView text);
// The same for UTF-8 text; only the part that can be shown is decoded.
QString shown_text(std::string_view utf8);

}  // namespace zok
