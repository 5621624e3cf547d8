/*
 * Checks shown_text, which makes a text fit to display by putting U+FFFD in place of characters
 * that change how it reads and by clipping to 200 characters, the last one then an ellipsis. Two
 * table-driven tests cover replacement and clipping with QString input, and the clipping rows also
 * go through the std::string overload. A last test compares the two overloads on UTF-8 input,
 * including malformed bytes.
 */
#include <QTest>

#include "ui/shown_text.h"

namespace zok {

class ShownTextTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test pairs slots by name: the one ending in _data fills the table, then its partner runs
    // once per row. Renaming only one of them breaks the link.
    void replaces_only_what_changes_how_text_reads_data();
    void replaces_only_what_changes_how_text_reads();
    void long_texts_are_clipped_data();
    void long_texts_are_clipped();
    void utf8_is_clipped_as_its_text();
};

void ShownTextTest::replaces_only_what_changes_how_text_reads_data() {
    QTest::addColumn<char32_t>("code_point");
    QTest::addColumn<bool>("replaced");
    const std::pair<char32_t, bool> edges[] = {
        // Control characters, C0 and C1, and their neighbours.
        {0x0000, true},
        {0x0009, true},
        {0x000A, true},
        {0x001B, true},
        {0x001F, true},
        {0x0020, false},
        {0x007E, false},
        {0x007F, true},
        {0x0085, true},
        {0x009F, true},
        {0x00A0, false},
        // Line and paragraph separators, embeddings and overrides, isolates,
        // and their neighbours.
        {0x2027, false},
        {0x2028, true},
        {0x2029, true},
        {0x202A, true},
        {0x202C, true},
        {0x202E, true},
        {0x202F, false},
        {0x2065, false},
        {0x2066, true},
        {0x2069, true},
        {0x206A, false},
        // Plain marks and other text stay.
        {0x200E, false},
        {0x3042, false},
        {0xFFFD, false},
        {0x1F600, false},
    };
    for (const auto& [code_point, replaced] : edges) {
        QTest::addRow("U+%04X", static_cast<unsigned>(code_point)) << code_point << replaced;
    }
}

void ShownTextTest::replaces_only_what_changes_how_text_reads() {
    QFETCH(char32_t, code_point);
    QFETCH(bool, replaced);
    // The explicit length of 1 keeps U+0000 as a real character instead of a terminator. U+1F600
    // becomes two UTF-16 units here.
    const QString character = QString::fromUcs4(&code_point, 1);
    const QString shown = replaced ? QString(QChar::ReplacementCharacter) : character;
    // The text on both sides must come back unchanged, so dropping the character or touching its
    // neighbours fails too.
    QCOMPARE(shown_text(QStringLiteral("a") + character + QStringLiteral("資料")),
             QStringLiteral("a") + shown + QStringLiteral("資料"));
}

void ShownTextTest::long_texts_are_clipped_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    const QString ellipsis(QChar(0x2026));
    const QString a199(199, QLatin1Char('a'));
    const QString face = QString::fromUcs4(U"\U0001F600");
    QString faces_200;
    for (int i = 0; i < 200; ++i) {
        faces_200 += face;
    }
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("200 characters")
        << QString(200, QLatin1Char('a')) << QString(200, QLatin1Char('a'));
    // One character over the limit costs two: 199 stay and the ellipsis is the 200th.
    QTest::newRow("201 characters") << QString(201, QLatin1Char('a')) << a199 + ellipsis;
    QTest::newRow("1 MB") << QString(1 << 20, QLatin1Char('<'))
                          << QString(199, QLatin1Char('<')) + ellipsis;
    // A character beyond the first plane is one character, never cut in two.
    QTest::newRow("200 pairs") << faces_200 << faces_200;
    // Each face is two UTF-16 units, so 199 whole faces are 398 units.
    QTest::newRow("201 pairs") << faces_200 + face << faces_200.left(2 * 199) + ellipsis;
    QTest::newRow("pair at the cut") << a199 + face + QLatin1Char('b') << a199 + ellipsis;
    // What is cut off is never replaced, what shows always is.
    QTest::newRow("separators") << QStringLiteral("a\u2028") + QString(300, QLatin1Char('\n'))
                                << QStringLiteral("a\uFFFD") + QString(197, QChar(0xFFFD)) +
                                       ellipsis;
}

void ShownTextTest::long_texts_are_clipped() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(shown_text(text), shown);
    QCOMPARE(shown_text(text.toStdString()), shown);
}

// Only the bytes that can be shown are decoded; the text shows the same.
void ShownTextTest::utf8_is_clipped_as_its_text() {
    // A UTF-8 character takes at most 4 bytes, so 201 characters need no more than 804; the sizes
    // 804 and 803 sit at that edge.
    const std::string texts[] = {
        std::string(1 << 20, 'x'),
        std::string(4 * 201, 'x'),
        std::string(4 * 201 - 1, 'x'),
        "\xF0\x9F\x98\x80" + std::string(1000, '\xE3'),
        std::string(203, 'x') + "\xF0\x9F\x98\x80" + std::string(100, 'y'),
        "\xE8\xB3\x87\xE6\x96\x99\xFF\xFE",
    };
    for (const std::string& text : texts) {
        // QCOMPARE returns from the function on a mismatch, so the texts after a failing one are
        // not checked.
        QCOMPARE(shown_text(text), shown_text(QString::fromStdString(text)));
    }
}

}  // namespace zok

QTEST_MAIN(zok::ShownTextTest)
#include "shown_text_test.moc"
