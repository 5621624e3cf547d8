/*
 * Checks how a Win98Button looks and behaves: its defaults, its colours when hovered, held or
 * disabled, its raised or sunken edge and its focus ring. The tests send events to the button and
 * then compare what it reports through its getters with what it paints, read back from pixels of a
 * grabbed image. Most of them never show the button, so they first give it its size hint as a
 * size. The widest test replays six events in every possible order and compares the button with a
 * small model after each one.
 */
#include <QEnterEvent>
#include <QFontMetrics>
#include <QTest>
#include <algorithm>
#include <array>

#include "ui/pixels.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

// Inside the padding, clear of the border and the label.
constexpr QPoint inside{5, 5};

// Hover is faked by sending the event straight to the button. The handler has run by the time this
// returns, and the real pointer plays no part, so no window has to be shown.
void enter(Win98Button& button) {
    QEnterEvent event(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QCoreApplication::sendEvent(&button, &event);
}

void leave(Win98Button& button) {
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(&button, &event);
}

QColor shown_background(Win98Button& button) { return test::pixel_at(button, inside); }

// The match is exact, so smoothed text counts only if at least one pixel of a stroke carries the
// full colour. An empty image gives false.
bool has_colour(const QImage& image, const QColor& colour) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == colour) {
                return true;
            }
        }
    }
    return false;
}

// Raised edges are lighter above and left than below and right; sunken ones
// the other way round.
bool looks_raised(Win98Button& button) {
    const QImage image = button.grab().toImage();
    // The outermost columns are compared at half height, away from the corners where light and
    // dark edges meet. Equal lightness, as with a flat edge, does not count as raised.
    const int middle_y = image.height() / 2;
    const QColor left = image.pixelColor(0, middle_y);
    const QColor right = image.pixelColor(image.width() - 1, middle_y);
    return left.lightness() > right.lightness();
}

}  // namespace

// QtTest runs the private slots as tests in the order declared. A slot whose name ends in _data is
// no test itself: it fills the table for the test of the same name, which then runs once for each
// row.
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
    void disabled_while_hovered_shows_its_own_colour_data();
    void disabled_while_hovered_shows_its_own_colour();
    void colours_follow_the_state_in_every_order();
    void focus_shows_a_dotted_ring();
};

void Win98ButtonTest::has_the_classic_defaults() {
    Win98Button button(nullptr, {.text = QStringLiteral("参照")});
    button.resize(button.sizeHint());
    // A widget that was never shown may not have its final font and palette yet; polishing settles
    // them before they are read below.
    button.ensurePolished();

    QCOMPARE(button.text(), QStringLiteral("参照"));
    QCOMPARE(button.background(), QStringLiteral("#C0C0C0"));
    QCOMPARE(button.default_bg(), QStringLiteral("#C0C0C0"));
    QCOMPARE(shown_background(button), QColor("#C0C0C0"));
    QCOMPARE(button.palette().color(QPalette::ButtonText), QColor("#000000"));
    QCOMPARE(button.relief(), Relief::raised);
    QVERIFY(looks_raised(button));
    // lighter(140) multiplies the HSV value by 1.4. For this grey 192 becomes about 269, which is
    // past 255, so the expected edge is plain white. Checking both {0, 0} and {1, 1} shows that
    // the light edge is at least two pixels thick.
    QCOMPARE(test::pixel_at(button, {0, 0}), QColor("#C0C0C0").lighter(140));
    QCOMPARE(test::pixel_at(button, {1, 1}), QColor("#C0C0C0").lighter(140));
    QCOMPARE(button.font().family(), QStringLiteral("MS UI Gothic"));
    QCOMPARE(button.font().pointSize(), 9);
    QVERIFY(button.font().bold());
    QCOMPARE(button.cursor().shape(), Qt::PointingHandCursor);

    // The margins around the label: 15 pixels left and right, 8 above and below.
    Win98Button tight(nullptr, {.text = QStringLiteral("参照"), .padding_x = 0, .padding_y = 0});
    // Both buttons have the same label and border, so these cancel out in the subtraction and only
    // the padding is left: 30 pixels across and 16 down.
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
    // The font passed in has no bold set, so this shows that it replaces the bold default font
    // whole and is not merged with it.
    QVERIFY(!button.font().bold());
    QCOMPARE(button.cursor().shape(), Qt::ArrowCursor);
}

void Win98ButtonTest::width_is_counted_in_characters() {
    Win98Button narrow(nullptr, {.text = QStringLiteral("参照"), .width = 8});
    Win98Button wide(nullptr, {.text = QStringLiteral("参照"), .width = 16});
    // One character counts as the width of a '0' in the button's own font. If that were 7 pixels,
    // a width of 8 would give 8 * 7 + 2 * (15 + 2) = 90, where 15 is the padding and 2 the border
    // on each side.
    const int zero = QFontMetrics(narrow.font()).horizontalAdvance(QLatin1Char('0'));
    QCOMPARE(narrow.minimumWidth(), 8 * zero + 2 * (15 + 2));
    // Padding and border cancel out here, which leaves the 16 - 8 = 8 extra characters.
    QCOMPARE(wide.minimumWidth() - narrow.minimumWidth(), 8 * zero);
}

void Win98ButtonTest::hover_colour_follows_the_table_data() {
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("hover");
    // The hover colour is looked up, not computed: two greens share one, and so do two reds, while
    // the light blue turns darker. A new entry in the button's table needs its row here.
    QTest::newRow("green") << QStringLiteral("#4CAF50") << QStringLiteral("#00CC00");
    QTest::newRow("dark green") << QStringLiteral("#00AA00") << QStringLiteral("#00CC00");
    QTest::newRow("red") << QStringLiteral("#F44336") << QStringLiteral("#FF0000");
    QTest::newRow("dark red") << QStringLiteral("#CC0000") << QStringLiteral("#FF0000");
    QTest::newRow("blue") << QStringLiteral("#2196F3") << QStringLiteral("#0000AA");
    QTest::newRow("navy") << QStringLiteral("#000080") << QStringLiteral("#0000AA");
    QTest::newRow("orange") << QStringLiteral("#FF9800") << QStringLiteral("#FFB300");
    QTest::newRow("grey") << QStringLiteral("#C0C0C0") << QStringLiteral("#D0D0D0");
    // A background with no entry of its own falls back to the hover colour of the plain grey.
    QTest::newRow("other") << QStringLiteral("#123456") << QStringLiteral("#D0D0D0");
}

void Win98ButtonTest::hover_colour_follows_the_table() {
    QFETCH(QString, background);
    QFETCH(QString, hover);
    Win98Button button(nullptr, {.text = QStringLiteral("接続"), .background = background});
    button.resize(button.sizeHint());

    enter(button);
    // The getter and the painted pixel are checked separately, since one could change without the
    // other.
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
    // Lets go of the right button again, so that the left press below starts with no button down.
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

    // Qt itself drops mouse presses meant for a disabled widget but still delivers the enter
    // event, so that one the button has to refuse by itself.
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

void Win98ButtonTest::disabled_while_hovered_shows_its_own_colour_data() {
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("hover");
    QTest::newRow("grey") << QStringLiteral("#C0C0C0") << QStringLiteral("#D0D0D0");
    QTest::newRow("green") << QStringLiteral("#4CAF50") << QStringLiteral("#00CC00");
    QTest::newRow("red") << QStringLiteral("#F44336") << QStringLiteral("#FF0000");
}

// As "サーバー開始" is disabled by its own click under the pointer, and
// enabled again after the pointer has gone.
void Win98ButtonTest::disabled_while_hovered_shows_its_own_colour() {
    QFETCH(QString, background);
    QFETCH(QString, hover);
    Win98Button button(nullptr, {.text = QStringLiteral("接続"), .background = background});
    button.resize(button.sizeHint());

    enter(button);
    QCOMPARE(shown_background(button), QColor(hover));
    // No leave event comes before this, so disabling alone must bring back the button's own
    // colour.
    button.setEnabled(false);
    QCOMPARE(button.background(), background);
    QCOMPARE(shown_background(button), QColor(background));
    // The leave reaches a button that is already disabled. It must still be noted, or the button
    // would light up when it is enabled below with no pointer on it.
    leave(button);
    QCOMPARE(shown_background(button), QColor(background));

    button.setEnabled(true);
    QCOMPARE(shown_background(button), QColor(background));
    // Lit from its own colour, never from a lit one.
    enter(button);
    QCOMPARE(button.background(), hover);
    QCOMPARE(shown_background(button), QColor(hover));
    leave(button);
    QCOMPARE(shown_background(button), QColor(background));

    // Enabled while the pointer is still on it, it lights up at once.
    enter(button);
    button.setEnabled(false);
    // No second enter event is sent, so the button has to remember through the disabled time that
    // the pointer is on it.
    button.setEnabled(true);
    QCOMPARE(shown_background(button), QColor(hover));
}

// Six steps can be ordered in 6! = 720 ways. Each order gets a fresh button, and the button is
// compared with the model after every step, not just at the end, so a wrong state in between is
// caught too. Some orders are odd on purpose, such as a release before the press or a leave before
// the enter, and must do no harm.
void Win98ButtonTest::colours_follow_the_state_in_every_order() {
    enum class Step { enter, leave, press, release, disable, enable };
    const auto name = [](Step step) {
        // Indexed by the value of the enumerator, so the names must stay in the order in which
        // Step declares them.
        static const char* const names[] = {"enter",   "leave",   "press",
                                            "release", "disable", "enable"};
        return QString::fromLatin1(names[static_cast<int>(step)]);
    };
    // What a user should see, from what happened to the button so far.
    struct Model {
        bool enabled = true;
        bool hovered = false;
        bool held = false;
    };
    const QString background = QStringLiteral("#F44336");
    const QString hover = QStringLiteral("#FF0000");
    const QString held = QStringLiteral("#E0E0E0");

    // The steps must start in ascending order. std::next_permutation moves to the next larger
    // arrangement and returns false after the largest, so a list that started elsewhere would miss
    // the orders before it.
    std::array<Step, 6> steps{Step::enter,   Step::leave,   Step::press,
                              Step::release, Step::disable, Step::enable};
    int orders = 0;
    do {
        Win98Button button(nullptr, {.text = QStringLiteral("サーバー停止"),
                                     .background = background,
                                     .foreground = QStringLiteral("#FFFFFF")});
        button.resize(button.sizeHint());
        Model model;
        // Collects the steps taken so far, for example " enter press disable", so that a failure
        // message tells how to reach the bad state.
        QString done;
        for (const Step step : steps) {
            switch (step) {
                case Step::enter:
                    enter(button);
                    model.hovered = true;
                    break;
                case Step::leave:
                    leave(button);
                    model.hovered = false;
                    break;
                case Step::press:
                    QTest::mousePress(&button, Qt::LeftButton);
                    // A press on a disabled button is lost: disable, press, enable leaves the
                    // button raised.
                    model.held = model.enabled;
                    break;
                case Step::release:
                    QTest::mouseRelease(&button, Qt::LeftButton);
                    model.held = false;
                    break;
                case Step::disable:
                    button.setEnabled(false);
                    model.enabled = false;
                    // Disabling ends the hold for good. After press, disable, enable the button is
                    // raised although no release has come. Hovering is not cleared in the same
                    // way: after enter, disable, enable it is lit again.
                    model.held = false;
                    break;
                case Step::enable:
                    button.setEnabled(true);
                    model.enabled = true;
                    break;
            }
            done += QLatin1Char(' ') + name(step);

            const bool lit = model.enabled && model.hovered;
            const bool sunken = model.enabled && model.held;
            // Held wins over hovered, and hovered over the button's own colour. After enter and
            // press the background is #E0E0E0; after the release it is #FF0000, as the pointer is
            // still there.
            const QColor expected(sunken ? held : lit ? hover : background);
            const QImage image = button.grab().toImage();
            QVERIFY2(image.pixelColor(inside) == expected,
                     qPrintable(done + QStringLiteral(": background ") +
                                image.pixelColor(inside).name() + QStringLiteral(", expected ") +
                                expected.name()));
            // The edge is read from the pixels and the relief from the getter, so that the two
            // cannot drift apart unnoticed.
            QVERIFY2(looks_raised(button) == !sunken, qPrintable(done + QStringLiteral(": edge")));
            QVERIFY2(button.relief() == (sunken ? Relief::sunken : Relief::raised),
                     qPrintable(done + QStringLiteral(": relief")));
            // The label: grey while disabled, black while held, else white.
            const QColor label(!model.enabled ? "#A3A3A3" : sunken ? "#000000" : "#FFFFFF");
            QVERIFY2(has_colour(image, label), qPrintable(done + QStringLiteral(": label")));
            // Black on the held colour blends through grey; white on red does not.
            if (!sunken) {
                // Finding the right label colour is not enough: the colour of the opposite state
                // must be absent as well, or a label drawn twice would pass.
                QVERIFY2(has_colour(image, QColor("#A3A3A3")) == !model.enabled,
                         qPrintable(done + QStringLiteral(": grey label")));
                QVERIFY2(has_colour(image, QColor("#FFFFFF")) == model.enabled,
                         qPrintable(done + QStringLiteral(": white label")));
            }
        }
        ++orders;
    } while (std::next_permutation(steps.begin(), steps.end()));
    // Fails if the list of steps no longer starts sorted or changes its length.
    QCOMPARE(orders, 720);
}

// The keyboard's button shows a dotted ring in its text colour inside the
// bevel, left of the label; the others show none.
void Win98ButtonTest::focus_shows_a_dotted_ring() {
    QWidget window;
    // The text is white on green, so white pixels left of the label can be told from the
    // background and taken for the ring.
    Win98Button button(&window, {.text = QStringLiteral("x"),
                                 .background = QStringLiteral("#4CAF50"),
                                 .foreground = QStringLiteral("#FFFFFF")});
    Win98Button other(&window, {.text = QStringLiteral("y")});
    other.move(0, 60);
    window.show();
    window.activateWindow();
    // A widget gets the keyboard focus only while its window is active, so without this wait the
    // hasFocus() checks could time out.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    const auto ring_shows = [&button] {
        const QImage image = button.grab().toImage();
        // The label starts further right, behind the 15 pixels of padding, so columns 1 to 7 hold
        // no text. The top and bottom quarters are skipped, and one white pixel is enough, since a
        // dotted line has gaps.
        for (int x = 1; x < 8; ++x) {
            for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y) {
                if (image.pixelColor(x, y) == QColor("#FFFFFF")) return true;
            }
        }
        return false;
    };
    // The focus goes to the other button first, so that the missing ring is checked in an active
    // window and not just before any focus was given.
    other.setFocus();
    QTRY_VERIFY(other.hasFocus());
    QVERIFY(!ring_shows());
    button.setFocus();
    QTRY_VERIFY(button.hasFocus());
    QVERIFY(ring_shows());
}

}  // namespace zok

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(zok::Win98ButtonTest)
#include "win98_button_test.moc"
