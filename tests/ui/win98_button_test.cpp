#include <QEnterEvent>
#include <QFontMetrics>
#include <QTest>

#include "ui/pixels.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

// Inside the padding, clear of the border and the label.
constexpr QPoint inside{5, 5};

void enter(Win98Button& button) {
    QEnterEvent event(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QCoreApplication::sendEvent(&button, &event);
}

void leave(Win98Button& button) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(&button, &event);
}

QColor shown_background(Win98Button& button) { return test::pixel_at(button, inside); }

// Raised edges are lighter above and left than below and right; sunken ones
// the other way round.
bool looks_raised(Win98Button& button) {
    const QImage image = button.grab().toImage();
    const int middle_y = image.height() / 2;
    const QColor left = image.pixelColor(0, middle_y);
    const QColor right = image.pixelColor(image.width() - 1, middle_y);
    return left.lightness() > right.lightness();
}

}  // namespace

class Win98ButtonTest : public QObject {
    Q_OBJECT

  private slots:
    void has_the_classic_defaults();
    void caller_options_replace_defaults();
    void width_is_counted_in_characters();
    void hover_colour_follows_the_table_data();
    void hover_colour_follows_the_table();
    void sinks_while_the_left_button_holds_it();
    void disabled_button_neither_lights_up_nor_sinks();
    void disabled_while_hovered_keeps_its_colour_data();
    void disabled_while_hovered_keeps_its_colour();
};

void Win98ButtonTest::has_the_classic_defaults() {
    Win98Button button(nullptr, {.text = QStringLiteral("参照")});
    button.resize(button.sizeHint());
    button.ensurePolished();

    QCOMPARE(button.text(), QStringLiteral("参照"));
    QCOMPARE(button.background(), QStringLiteral("#C0C0C0"));
    QCOMPARE(button.default_bg(), QStringLiteral("#C0C0C0"));
    QCOMPARE(shown_background(button), QColor("#C0C0C0"));
    QCOMPARE(button.palette().color(QPalette::ButtonText), QColor("#000000"));
    QCOMPARE(button.relief(), Relief::raised);
    QVERIFY(looks_raised(button));
    QCOMPARE(test::pixel_at(button, {0, 0}), QColor("#C0C0C0").lighter(140));
    QCOMPARE(test::pixel_at(button, {1, 1}), QColor("#C0C0C0").lighter(140));
    QCOMPARE(button.font().family(), QStringLiteral("MS UI Gothic"));
    QCOMPARE(button.font().pointSize(), 9);
    QVERIFY(button.font().bold());
    QCOMPARE(button.cursor().shape(), Qt::PointingHandCursor);

    // The margins around the label: 15 pixels left and right, 8 above and below.
    Win98Button tight(nullptr, {.text = QStringLiteral("参照"), .padding_x = 0, .padding_y = 0});
    QCOMPARE(button.sizeHint().width() - tight.sizeHint().width(), 2 * 15);
    QCOMPARE(button.sizeHint().height() - tight.sizeHint().height(), 2 * 8);
}

void Win98ButtonTest::caller_options_replace_defaults() {
    QFont font(QStringLiteral("MS UI Gothic"), 12);
    Win98Button button(nullptr, {.text = QStringLiteral("サーバー開始"),
                                 .background = QStringLiteral("#4CAF50"),
                                 .foreground = QStringLiteral("#FFFFFF"),
                                 .font = font,
                                 .cursor = Qt::ArrowCursor});
    button.resize(button.sizeHint());
    button.ensurePolished();

    QCOMPARE(button.default_bg(), QStringLiteral("#4CAF50"));
    QCOMPARE(shown_background(button), QColor("#4CAF50"));
    QCOMPARE(button.palette().color(QPalette::ButtonText), QColor("#FFFFFF"));
    QCOMPARE(button.font().pointSize(), 12);
    QVERIFY(!button.font().bold());
    QCOMPARE(button.cursor().shape(), Qt::ArrowCursor);
}

void Win98ButtonTest::width_is_counted_in_characters() {
    Win98Button narrow(nullptr, {.text = QStringLiteral("参照"), .width = 8});
    Win98Button wide(nullptr, {.text = QStringLiteral("参照"), .width = 16});
    const int zero = QFontMetrics(narrow.font()).horizontalAdvance(QLatin1Char('0'));
    QCOMPARE(narrow.minimumWidth(), 8 * zero + 2 * (15 + 2));
    QCOMPARE(wide.minimumWidth() - narrow.minimumWidth(), 8 * zero);
}

void Win98ButtonTest::hover_colour_follows_the_table_data() {
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("hover");
    QTest::newRow("green") << QStringLiteral("#4CAF50") << QStringLiteral("#00CC00");
    QTest::newRow("dark green") << QStringLiteral("#00AA00") << QStringLiteral("#00CC00");
    QTest::newRow("red") << QStringLiteral("#F44336") << QStringLiteral("#FF0000");
    QTest::newRow("dark red") << QStringLiteral("#CC0000") << QStringLiteral("#FF0000");
    QTest::newRow("blue") << QStringLiteral("#2196F3") << QStringLiteral("#0000AA");
    QTest::newRow("navy") << QStringLiteral("#000080") << QStringLiteral("#0000AA");
    QTest::newRow("orange") << QStringLiteral("#FF9800") << QStringLiteral("#FFB300");
    QTest::newRow("grey") << QStringLiteral("#C0C0C0") << QStringLiteral("#D0D0D0");
    QTest::newRow("other") << QStringLiteral("#123456") << QStringLiteral("#D0D0D0");
}

void Win98ButtonTest::hover_colour_follows_the_table() {
    QFETCH(QString, background);
    QFETCH(QString, hover);
    Win98Button button(nullptr, {.text = QStringLiteral("接続"), .background = background});
    button.resize(button.sizeHint());

    enter(button);
    QCOMPARE(button.background(), hover);
    QCOMPARE(shown_background(button), QColor(hover));

    leave(button);
    QCOMPARE(button.background(), background);
    QCOMPARE(shown_background(button), QColor(background));
}

void Win98ButtonTest::sinks_while_the_left_button_holds_it() {
    Win98Button button(nullptr, {.text = QStringLiteral("参照")});
    button.resize(button.sizeHint());

    QTest::mousePress(&button, Qt::RightButton);
    QCOMPARE(button.relief(), Relief::raised);
    QTest::mouseRelease(&button, Qt::RightButton);

    QTest::mousePress(&button, Qt::LeftButton);
    QCOMPARE(button.relief(), Relief::sunken);
    QVERIFY(!looks_raised(button));
    // Held down, the button shows its active colour.
    QCOMPARE(shown_background(button), QColor("#E0E0E0"));

    QTest::mouseRelease(&button, Qt::LeftButton);
    QCOMPARE(button.relief(), Relief::raised);
    QVERIFY(looks_raised(button));
    QCOMPARE(shown_background(button), QColor("#C0C0C0"));
}

void Win98ButtonTest::disabled_button_neither_lights_up_nor_sinks() {
    Win98Button button(
        nullptr, {.text = QStringLiteral("サーバー停止"), .background = QStringLiteral("#F44336")});
    button.resize(button.sizeHint());
    button.setEnabled(false);

    enter(button);
    QTest::mousePress(&button, Qt::LeftButton);
    QCOMPARE(button.background(), QStringLiteral("#F44336"));
    QCOMPARE(button.relief(), Relief::raised);

    // The handlers themselves refuse too, whoever calls them.
    button.on_enter();
    button.on_press();
    QCOMPARE(button.background(), QStringLiteral("#F44336"));
    QCOMPARE(button.relief(), Relief::raised);
    QCOMPARE(shown_background(button), QColor("#F44336"));
    QVERIFY(looks_raised(button));
}

void Win98ButtonTest::disabled_while_hovered_keeps_its_colour_data() {
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("hover");
    QTest::newRow("grey") << QStringLiteral("#C0C0C0") << QStringLiteral("#D0D0D0");
    QTest::newRow("green") << QStringLiteral("#4CAF50") << QStringLiteral("#00CC00");
}

void Win98ButtonTest::disabled_while_hovered_keeps_its_colour() {
    QFETCH(QString, background);
    QFETCH(QString, hover);
    Win98Button button(nullptr, {.text = QStringLiteral("接続"), .background = background});
    button.resize(button.sizeHint());

    enter(button);
    button.setEnabled(false);
    leave(button);
    QCOMPARE(button.background(), hover);
    QCOMPARE(shown_background(button), QColor(hover));

    // Enabled again, its colour matches no row of the table any more.
    button.setEnabled(true);
    enter(button);
    QCOMPARE(button.background(), QStringLiteral("#D0D0D0"));
    leave(button);
    QCOMPARE(button.background(), background);
    QCOMPARE(shown_background(button), QColor(background));
}

}  // namespace zok

QTEST_MAIN(zok::Win98ButtonTest)
#include "win98_button_test.moc"
