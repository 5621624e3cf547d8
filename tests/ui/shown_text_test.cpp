#include <QTest>

#include "ui/shown_text.h"

namespace zok {

class ShownTextTest : public QObject {
    Q_OBJECT

  private slots:
    void replaces_only_what_changes_how_text_reads_data();
    void replaces_only_what_changes_how_text_reads();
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
        // Embeddings and overrides, isolates, and their neighbours.
        {0x2029, false},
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
    const QString character = QString::fromUcs4(&code_point, 1);
    const QString shown = replaced ? QString(QChar::ReplacementCharacter) : character;
    QCOMPARE(shown_text(QStringLiteral("a") + character + QStringLiteral("資料")),
             QStringLiteral("a") + shown + QStringLiteral("資料"));
}

}  // namespace zok

QTEST_MAIN(zok::ShownTextTest)
#include "shown_text_test.moc"
