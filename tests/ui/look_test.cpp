/*
 * Builds the widgets that the look functions hand out and checks them as a user would see them: by
 * font, geometry and the colour of single rendered pixels. The form and list tests show a window
 * and wait until it is exposed, because their pixel positions come from widths and heights that
 * are final only after layout. The width test needs no window, since it compares numbers alone.
 * Each test builds its own widgets and shares nothing with the others.
 */
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "ui/look.h"
#include "ui/pixels.h"

namespace zok {

namespace {

// family() gives the name that was asked for, not the font the system put in its place, so this
// holds on a machine without that font. A failed QCOMPARE returns from this helper alone; the
// calling test runs on and is still marked as failed.
void expect_font(const QWidget& widget, int points, bool bold) {
    QCOMPARE(widget.font().family(), QStringLiteral("MS UI Gothic"));
    QCOMPARE(widget.font().pointSize(), points);
    QCOMPARE(widget.font().bold(), bold);
}

}  // namespace

class LookTest : public QObject {
    Q_OBJECT

  private slots:
    void japanese_texts_have_glyphs();
    void form_elements_have_the_shared_look();
    void list_rows_show_selection_in_blue();
    void entries_are_as_wide_as_their_digits();
};

void LookTest::japanese_texts_have_glyphs() {
    // "MS UI Gothic" is missing here; whatever stands in must draw Japanese.
    const QFontMetrics metrics(look::ui_font(9));
    for (const char32_t c : {U'準', U'備', U'サ', U'ー', U'バ', U'情', U'報'}) {
        QVERIFY(metrics.inFontUcs4(c));
    }
}

void LookTest::form_elements_have_the_shared_look() {
    QWidget panel;
    auto* column = new QVBoxLayout(&panel);
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" 設定 "), &panel);
    auto* rows = new QVBoxLayout(frame);
    QLabel* label = look::field_label(QStringLiteral("ポート番号"), frame);
    QLineEdit* entry = look::entry(frame);
    QCheckBox* check = look::check_button(QStringLiteral("IPブロック"), frame);
    rows->addWidget(label);
    rows->addWidget(entry);
    rows->addWidget(check);
    column->addWidget(frame);
    // The size leaves room below the three rows, and the pixel checks further down count from the
    // edges that result from it.
    panel.resize(400, 200);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));

    QCOMPARE(frame->title(), QStringLiteral(" 設定 "));
    expect_font(*frame, 10, true);
    expect_font(*label, 9, true);
    expect_font(*entry, 9, false);
    expect_font(*check, 9, false);

    // Halfway along and 4 pixels up from the bottom there is neither title nor row, so the bare
    // background shows.
    QCOMPARE(test::pixel_at(*frame, {frame->width() / 2, frame->height() - 4}),
             QColor(look::PANEL_COLOR));
    QCOMPARE(test::pixel_at(*label, {1, 1}), QColor(look::PANEL_COLOR));
    QCOMPARE(label->contentsMargins().right(), 10);
    QCOMPARE(test::pixel_at(*check, {check->width() - 2, 1}), QColor(look::PANEL_COLOR));
    // Column 0 is the border. Column width - 3 lies inside it and, as the entry is empty, shows
    // plain background.
    QCOMPARE(test::pixel_at(*entry, {0, entry->height() / 2}), QColor("#000000"));
    QCOMPARE(test::pixel_at(*entry, {entry->width() - 3, entry->height() / 2}), QColor("#FFFFFF"));
}

void LookTest::list_rows_show_selection_in_blue() {
    QListWidget* rows = look::list(nullptr);
    // The list was made without a parent, so nothing else deletes it. The owner also frees it when
    // a failed check returns early.
    std::unique_ptr<QListWidget> owner(rows);
    rows->addItems({QStringLiteral("a.txt  (0.00 MB)"), QStringLiteral("b.txt  (1.00 MB)")});
    rows->resize(300, 120);
    rows->show();
    QVERIFY(QTest::qWaitForWindowExposed(rows));
    rows->setFocus();
    // In single selection mode, making a row current also selects it. Row 1 stays plain for
    // comparison.
    rows->setCurrentRow(0);

    expect_font(*rows, 9, false);
    QCOMPARE(rows->selectionMode(), QAbstractItemView::SingleSelection);
    // Two short rows do not fill 120 pixels, so the bar has to be there even when there is nothing
    // to scroll.
    QVERIFY(rows->verticalScrollBar()->isVisible());

    const QRect first = rows->visualItemRect(rows->item(0));
    const QRect second = rows->visualItemRect(rows->item(1));
    // Item rectangles count from the viewport, but the picture is of the whole list with its
    // border. With a viewport at (1, 1), a row point (280, 7) is pixel (281, 8).
    const QPoint offset = rows->viewport()->pos();
    // Two pixels from the right end the short text is long over, so the row's background is met
    // and not a glyph.
    const QPoint selected = offset + QPoint(first.right() - 2, first.center().y());
    const QPoint plain = offset + QPoint(second.right() - 2, second.center().y());
    QCOMPARE(test::pixel_at(*rows, selected), QColor("#2196F3"));
    QCOMPARE(test::pixel_at(*rows, plain), QColor("#FFFFFF"));
    QCOMPARE(test::pixel_at(*rows, {0, rows->height() / 2}), QColor("#000000"));
}

// Both tabs size their narrow entries this way: the digits, the 1-pixel
// border and the 2 pixels of text margin on each side, and what the caller
// adds beyond.
void LookTest::entries_are_as_wide_as_their_digits() {
    QWidget panel;
    QLineEdit* narrow = look::entry(&panel);
    QLineEdit* spare = look::masked_entry(&panel);
    // Measured in the font of the first entry and used for both, so the two entries must share one
    // font.
    const int digit = QFontMetrics(narrow->font()).horizontalAdvance(QLatin1Char('0'));

    look::set_width_in_digits(narrow, 10);
    look::set_width_in_digits(spare, 15, 2);

    // With a digit 7 pixels wide: 10 * 7 + 2 * (1 + 2) = 76. The second entry adds its 2 spare
    // pixels: 15 * 7 + 6 + 2 = 113.
    QCOMPARE(narrow->width(), 10 * digit + 6);
    QCOMPARE(spare->width(), 15 * digit + 8);
    QCOMPARE(spare->echoMode(), QLineEdit::Password);
}

}  // namespace zok

QTEST_MAIN(zok::LookTest)
#include "look_test.moc"
