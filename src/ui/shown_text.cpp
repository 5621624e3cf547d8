#include "ui/shown_text.h"

namespace zok {

namespace {

bool must_be_replaced(char16_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString shown_text(const QString& text) {
    QString shown = text;
    for (QChar& c : shown) {
        if (must_be_replaced(c.unicode())) {
            c = QChar::ReplacementCharacter;
        }
    }
    return shown;
}

}  // namespace zok
