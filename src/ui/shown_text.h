#pragma once

#include <QString>

namespace zok {

// Text from a peer as the window shows it: control characters (U+0000-U+001F,
// U+007F-U+009F) and the bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) become U+FFFD, so a name can neither break a
// row or a line nor make it read in another order than it is.
QString shown_text(const QString& text);

}  // namespace zok
