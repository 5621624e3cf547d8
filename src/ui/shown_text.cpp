#include "ui/shown_text.h"

#include <cstddef>

namespace zok {

namespace {

const QChar ELLIPSIS(0x2026);
// No character takes more than 4 bytes of UTF-8, so whenever a text goes on
// after this many bytes, they hold more characters than are shown.
constexpr auto DECODED_BYTES = static_cast<std::size_t>(4 * (SHOWN_TEXT_LIMIT + 1));

bool must_be_replaced(char16_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Where the character after the first `count` characters of `text` begins;
// a surrogate pair is one character.
qsizetype end_of_characters(QStringView text, qsizetype count) {
    qsizetype at = 0;
    for (qsizetype seen = 0; seen < count && at < text.size(); ++seen) {
        const bool pair =
            text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate();
        at += pair ? 2 : 1;
    }
    return at;
}

}  // namespace

QString shown_text(QStringView text) {
    QString shown;
    if (end_of_characters(text, SHOWN_TEXT_LIMIT) < text.size()) {
        shown = text.first(end_of_characters(text, SHOWN_TEXT_LIMIT - 1)).toString() + ELLIPSIS;
    } else {
        shown = text.toString();
    }
    for (QChar& c : shown) {
        if (must_be_replaced(c.unicode())) {
            c = QChar::ReplacementCharacter;
        }
    }
    return shown;
}

QString shown_text(std::string_view utf8) {
    const std::string_view decoded = utf8.substr(0, DECODED_BYTES);
    return shown_text(QString::fromUtf8(decoded.data(), static_cast<qsizetype>(decoded.size())));
}

}  // namespace zok
