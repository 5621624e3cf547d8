/*
 * Checks the main window as a whole: its size, title band, menu, tabs, status bar and start-up
 * warning, what closing it stops, which form fields come back in the next window, and that the
 * controls fit at the least size. Each window is given a RecordingDialogs or comes from a fixture,
 * so that messages can be read back as data. Appearance is read from grabbed pixels once the
 * window is exposed, because sizes are settled only then. The closing tests first prove that
 * something is running, since its absence afterwards would otherwise mean nothing.
 */
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/failure.h"
#include "net/socket.h"
#include "server/p2p_server.h"
#include "support/child_pids.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

#include "ui/client_tab.h"
#include "ui/pixels.h"
#include "ui/recording_dialogs.h"
#include "ui/server_tab_fixture.h"
#include "ui/zok_app.h"

namespace zok {

namespace {

struct ShownWindow {
    // Must stay declared before the window: members are initialised in the order declared, and the
    // window's initialiser copies this pointer. The window and the test then share one record of
    // calls.
    std::shared_ptr<test::RecordingDialogs> dialogs = std::make_shared<test::RecordingDialogs>();
    ZOKApp window{{.dialogs = dialogs, .crypto_available = true}};

    ShownWindow() { window.show(); }
};

// A failing QCOMPARE returns from this function only. The test is marked as failed, but the
// calling slot carries on with its next line.
void expect_font(const QWidget& widget, int points, bool bold) {
    QCOMPARE(widget.font().family(), QStringLiteral("MS UI Gothic"));
    QCOMPARE(widget.font().pointSize(), points);
    QCOMPARE(widget.font().bold(), bold);
}

// A point in the padding of tab `index`, clear of its border and label.
QPoint inside_tab(QTabBar& bar, int index) { return bar.tabRect(index).topLeft() + QPoint(4, 4); }

// The darkest pixel of `area`: the colour of the text drawn there.
QColor darkest_in(QWidget& widget, QRect area) {
    const QImage image = widget.grab().toImage();
    QColor darkest = Qt::white;
    // right() and bottom() of a QRect are the last pixels inside it, hence the <=: an area of 10
    // pixels starting at 0 runs from 0 to 9.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            if (colour.lightness() < darkest.lightness()) {
                darkest = colour;
            }
        }
    }
    return darkest;
}

// Reads the number of threads of this process from the kernel's status file, so it works on Linux
// only. From a line such as "Threads: 5" the 8 characters of the label are cut off, and std::stoi
// skips the blank space before the number. Without the file or the line the result is -1, so the
// comparison with baseline + 2 in the discovery test fails rather than passing by chance.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

}  // namespace

// The private slots are the tests, run in the order declared. The one ending in _data only
// supplies the rows for the test of the same name.
class ZOKAppTest : public QObject {
    Q_OBJECT

  private slots:
    void window_has_its_title_size_and_background();
    void title_band_shows_the_name_in_white_on_blue();
    void about_box_comes_from_the_information_menu();
    void tabs_are_plain_grey_with_the_selected_one_light();
    void status_bar_is_ready_in_grey();
    void crypto_warning_is_shown_only_without_strong_cipher_data();
    void crypto_warning_is_shown_only_without_strong_cipher();
    void closing_cuts_background_threads_off();
    void closing_ends_both_sides_of_discovery();
    void closing_stops_the_running_server();
    void the_form_is_remembered_but_never_a_password();
    void every_control_fits_at_the_least_size();
};

void ZOKAppTest::window_has_its_title_size_and_background() {
    ShownWindow shown;
    ZOKApp& window = shown.window;
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(window.windowTitle(), QStringLiteral("ZOK"));
    QCOMPARE(window.size(), QSize(900, 750));
    window.resize(1000, 800);
    QCOMPARE(window.size(), QSize(1000, 800));
    // Never below the size every control fits in.
    window.resize(600, 500);
    QCOMPARE(window.size(), QSize(800, 600));

    // Beside the tabs the window's own grey shows.
    QTabBar* bar = window.notebook()->tabBar();
    // Only the height of this point is used below: the middle of the tab bar. The pixel itself is
    // taken 5 pixels from the window's right edge, to the right of both tabs.
    const QPoint beside = bar->mapTo(&window, QPoint(bar->width(), bar->height() / 2));
    QCOMPARE(test::pixel_at(window, {window.width() - 5, beside.y()}), QColor("#E8E8E8"));
    // With a strong cipher reported as available, opening and resizing the window brings up no
    // message.
    QVERIFY(shown.dialogs->calls.empty());
}

void ZOKAppTest::title_band_shows_the_name_in_white_on_blue() {
    ShownWindow shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    auto* title = shown.window.findChild<QLabel*>(QStringLiteral("title_label"));
    // findChild() gives null when no label has this object name, and the lines below use the
    // pointer.
    QVERIFY(title != nullptr);
    QWidget* band = title->parentWidget();

    QCOMPARE(title->text(), QStringLiteral(" ZOK "));
    expect_font(*title, 13, true);
    QCOMPARE(band->width(), shown.window.width());
    // The band is the label plus 12 pixels above and 12 below, so a label 20 pixels high would
    // give a band of 44.
    QCOMPARE(band->height(), title->height() + 2 * 12);
    // The band and the label are sampled separately, each near its corner and clear of the
    // letters, since either could be given another background.
    QCOMPARE(test::pixel_at(*band, {2, 2}), QColor("#003366"));
    QCOMPARE(test::pixel_at(*title, {1, 1}), QColor("#003366"));
    QCOMPARE(title->palette().color(QPalette::WindowText), QColor("#FFFFFF"));
    QCOMPARE(title->alignment(), Qt::AlignCenter);
}

void ZOKAppTest::about_box_comes_from_the_information_menu() {
    ShownWindow shown;
    const QList<QAction*> menus = shown.window.menuBar()->actions();
    QCOMPARE(menus.size(), 1);
    QCOMPARE(menus[0]->text(), QStringLiteral("情報"));
    QMenu* info = menus[0]->menu();
    QVERIFY(info != nullptr);
    QVERIFY(!info->isTearOffEnabled());
    QCOMPARE(info->actions().size(), 1);
    QCOMPARE(info->actions()[0]->text(), QStringLiteral("ZOKについて"));

    // Runs the action as if it had been chosen, without opening the menu, so no popup waits for
    // input.
    info->actions()[0]->trigger();

    QCOMPARE(shown.dialogs->calls.size(), std::size_t{1});
    const test::DialogCall& about = shown.dialogs->calls[0];
    QCOMPARE(about.kind, QStringLiteral("information"));
    QCOMPARE(about.title, QStringLiteral("ZOKについて"));
    const QString head = QStringLiteral("ZOK\n\nVersion 0.0.2 Macintosh Edition\n");
    QVERIFY2(about.text.startsWith(head), qPrintable(about.text));
    // Only the head is fixed. Whatever follows it may change, but it must be more than white
    // space.
    QVERIFY(!about.text.mid(head.size()).trimmed().isEmpty());
}

void ZOKAppTest::tabs_are_plain_grey_with_the_selected_one_light() {
    ShownWindow shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    QTabWidget* notebook = shown.window.notebook();
    QTabBar* bar = notebook->tabBar();

    QCOMPARE(notebook->count(), 2);
    QCOMPARE(notebook->tabText(0), QStringLiteral("  サーバー  "));
    QCOMPARE(notebook->tabText(1), QStringLiteral("  クライアント  "));
    QCOMPARE(notebook->currentIndex(), 0);
    expect_font(*bar, 10, true);

    // 20 pixels either side of the label and 10 above and below it.
    const QFontMetrics metrics(bar->font());
    for (int i = 0; i < 2; ++i) {
        // The sums are 2 * 20 and 2 * 10. These are lower limits because a border may add to the
        // size.
        QVERIFY(bar->tabRect(i).width() >= metrics.horizontalAdvance(notebook->tabText(i)) + 40);
        QVERIFY(bar->tabRect(i).height() >= metrics.height() + 20);
    }

    QCOMPARE(test::pixel_at(*bar, inside_tab(*bar, 0)), QColor("#F5F5F5"));
    QCOMPARE(test::pixel_at(*bar, inside_tab(*bar, 1)), QColor("#D0D0D0"));
    QCOMPARE(darkest_in(*bar, bar->tabRect(0)), QColor("#000000"));
    QCOMPARE(darkest_in(*bar, bar->tabRect(1)), QColor("#000000"));
    // The page has the same colour as its selected tab, so the two look like one sheet.
    QCOMPARE(test::pixel_at(*notebook->widget(0), {5, 5}), QColor("#F5F5F5"));

    // Selecting the other tab must swap the two colours; a fixed colour for each tab would pass
    // the checks above but not these.
    notebook->setCurrentIndex(1);
    QCOMPARE(test::pixel_at(*bar, inside_tab(*bar, 0)), QColor("#D0D0D0"));
    QCOMPARE(test::pixel_at(*bar, inside_tab(*bar, 1)), QColor("#F5F5F5"));
    QCOMPARE(test::pixel_at(*notebook->widget(1), {5, 5}), QColor("#F5F5F5"));
}

void ZOKAppTest::status_bar_is_ready_in_grey() {
    ShownWindow shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    QLabel* status = shown.window.status_label();
    QWidget* bar = status->parentWidget();

    QCOMPARE(status->text(), QStringLiteral(" 準備完了 (STUN + Hole Punching)"));
    expect_font(*status, 9, false);
    QCOMPARE(status->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(status->palette().color(QPalette::WindowText), QColor("#000000"));
    QCOMPARE(test::pixel_at(*status, {status->width() - 2, 1}), QColor("#D0D0D0"));

    // Full width along the bottom, sunken: darker above than below.
    QCOMPARE(bar->width(), shown.window.width());
    // The point one row below the bar maps to the window's height when the bar is flush with the
    // bottom: a bar 26 pixels high that starts at 724 in a window of 750 gives 750.
    QCOMPARE(bar->mapTo(&shown.window, QPoint(0, bar->height())).y(), shown.window.height());
    QCOMPARE(test::pixel_at(*bar, {bar->width() / 2, bar->height() / 2}), QColor("#D0D0D0"));
    const QColor top = test::pixel_at(*bar, {bar->width() / 2, 0});
    const QColor bottom = test::pixel_at(*bar, {bar->width() / 2, bar->height() - 1});
    // The bevel is compared with the bar's own grey and not with exact colours: dark above and
    // light below makes it look sunken.
    QVERIFY(top.lightness() < QColor("#D0D0D0").lightness());
    QVERIFY(bottom.lightness() > QColor("#D0D0D0").lightness());
    // The label keeps 5 pixels from the sides and 2 from the top and bottom.
    const QRect inside = status->geometry();
    // One pixel of frame plus the margin of 5. On the right, right() is the label's last pixel, so
    // in a bar 900 wide a label ending at 893 leaves 900 - 1 - 893 = 6.
    QCOMPARE(inside.left(), 1 + 5);
    QCOMPARE(bar->width() - 1 - inside.right(), 1 + 5);
    QCOMPARE(inside.top(), 1 + 2);

    shown.window.set_status(QStringLiteral(" サーバー停止"));
    QCOMPARE(status->text(), QStringLiteral(" サーバー停止"));
}

void ZOKAppTest::crypto_warning_is_shown_only_without_strong_cipher_data() {
    QTest::addColumn<bool>("crypto_available");
    QTest::addColumn<int>("warnings");
    QTest::newRow("strong cipher") << true << 0;
    QTest::newRow("no strong cipher") << false << 1;
}

void ZOKAppTest::crypto_warning_is_shown_only_without_strong_cipher() {
    QFETCH(bool, crypto_available);
    QFETCH(int, warnings);
    auto dialogs = std::make_shared<test::RecordingDialogs>();
    // The window is neither shown nor given any events before the check, so the warning has to
    // come from the constructor.
    ZOKApp window({.dialogs = dialogs, .crypto_available = crypto_available});

    QCOMPARE(static_cast<int>(dialogs->calls.size()), warnings);
    if (warnings == 1) {
        const test::DialogCall expected{
            QStringLiteral("warning"), QStringLiteral("警告"),
            QStringLiteral("OpenSSL 未インストール（簡易暗号化モード）\n\n"
                           "推奨: sudo apt-get install libssl3")};
        QCOMPARE(dialogs->calls[0], expected);
    }
}

void ZOKAppTest::closing_cuts_background_threads_off() {
    ShownWindow shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    bool ran_before = false;
    bool ran_after = false;
    // Shows that posted work does run while the window is open; without this, the silence after
    // closing would prove nothing.
    shown.window.poster()->post([&] { ran_before = true; });
    QTRY_VERIFY(ran_before);

    QVERIFY(shown.window.close());
    QVERIFY(!shown.window.isVisible());

    // The poster must still be there and accept calls after the window has closed, as a background
    // thread may hold it longer. The work is simply dropped.
    shown.window.poster()->post([&] { ran_after = true; });
    QTest::qWait(50);
    QVERIFY(!ran_after);
}

void ZOKAppTest::closing_ends_both_sides_of_discovery() {
    // Announcing to itself over loopback, the window hears its own server.
    auto dialogs = std::make_shared<test::RecordingDialogs>();
    // A free port and the loopback address keep the announcements on this machine and apart from
    // other programs that may be listening.
    ZOKApp window({.dialogs = dialogs,
                   .discovery_port = test::free_udp_port(),
                   .discovery_destination = "127.0.0.1"});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Sanitizers add a helper thread with the first thread a program makes.
    std::thread([] {}).join();
    // Taken after the window is shown, so that threads started by opening it are already counted.
    const int baseline = thread_count();

    // The counter is declared after the window and so is destroyed before it. The callback holds
    // its own share, which keeps the counter valid for as long as the window keeps the callback.
    // It is atomic because a call may come from another thread.
    auto heard = std::make_shared<std::atomic<int>>(0);
    window.discovery().start_listen(
        [heard](const std::string&, int port, std::optional<std::string>, std::optional<int>) {
            // Counts only the announcement made below with this port, and ignores others.
            if (port == 4321) {
                ++*heard;
            }
        });
    window.discovery().start_broadcast(4321, {});
    QTRY_VERIFY_WITH_TIMEOUT(*heard > 0, 10000);
    // One thread for listening and one for announcing.
    QCOMPARE(thread_count(), baseline + 2);

    QVERIFY(window.close());
    // Polled rather than checked once, since the kernel's count may drop a moment after a thread
    // has finished its work.
    QTRY_COMPARE_WITH_TIMEOUT(thread_count(), baseline, 10000);
}

void ZOKAppTest::closing_stops_the_running_server() {
    // Declared before the window, so it is still capturing when the window is destroyed.
    test::ConsoleCapture console;
    test::TempFolder temp;
    test::TabWindow shown({.agent = test::fake_agent()});
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("secret"),
               QString::number(test::free_tcp_and_udp_port()));
    const std::shared_ptr<P2PServer> server = shown.start();
    QVERIFY(server != nullptr);
    // The start goes on after the call that began it has returned, so the status line is polled
    // until it reports the server as up.
    QTRY_VERIFY_WITH_TIMEOUT(shown.status().startsWith(QStringLiteral(" サーバー起動 |")), 20000);
    QVERIFY(server->is_running());
    // The agent runs as a child process. Seeing it here gives the empty list after closing its
    // meaning.
    QVERIFY(!test::child_pids().empty());

    QVERIFY(shown.window().close());

    // The agent is gone, and said so, by the time the window has closed.
    QVERIFY(shown.tab().session() == nullptr);
    // Checked at once, without a polling macro: close() itself has to wait until the server and
    // the agent have ended.
    QVERIFY(!server->is_running());
    QCOMPARE(test::child_pids(), std::vector<pid_t>{});
    const std::vector<std::string> lines = console.lines();
    const auto stopping = std::find(lines.begin(), lines.end(), "[NGROK] トンネル停止中...");
    QVERIFY(stopping != lines.end());
    // The search starts at the first message and not at the beginning, so the second one must come
    // after it.
    QVERIFY(std::find(stopping, lines.end(), "[NGROK] トンネル停止完了") != lines.end());
}

// The form as it was closed comes back in the next window; the passwords
// are neither restored nor written anywhere.
void ZOKAppTest::the_form_is_remembered_but_never_a_password() {
    test::TempFolder temp;
    const QString file = QString::fromStdString((temp.path() / "zok.conf").string());
    // Each call makes a new window with its own QSettings on the same file, so the file's contents
    // are what links the two windows. A file in the temporary folder also leaves the user's real
    // settings untouched.
    const auto window_with_settings = [&file] {
        return std::make_unique<ZOKApp>(
            ZOKAppSeams{.dialogs = std::make_shared<test::RecordingDialogs>(),
                        .settings = std::make_shared<QSettings>(file, QSettings::IniFormat)});
    };
    {
        const auto first = window_with_settings();
        // Nothing remembered yet: the tabs' own defaults.
        QCOMPARE(first->client_tab()->global_port_entry()->text(), QStringLiteral("9999"));
        QCOMPARE(first->server_tab()->port_entry()->text(), QStringLiteral("9999"));
        ServerTab& server = *first->server_tab();
        server.folder_entry()->setText(QStringLiteral("/srv/共有"));
        server.password_entry()->setText(QStringLiteral("server-secret"));
        // Differs from the default 9999 checked above, so a port that came back cannot be mistaken
        // for one that was never restored.
        server.port_entry()->setText(QStringLiteral("12345"));
        server.use_ipban_check()->setChecked(false);
        server.use_discovery_check()->setChecked(false);
        ClientTab& client = *first->client_tab();
        client.global_ip_entry()->setText(QStringLiteral("192.0.2.7"));
        client.global_port_entry()->setText(QStringLiteral("23456"));
        client.client_password_entry()->setText(QStringLiteral("client-secret"));
        client.client_use_password_var()->setChecked(false);
        client.save_entry()->setText(QStringLiteral("/home/user/受信"));
        // The window was never shown, but close() sends the close event to a hidden window too.
        // The end of this block then destroys the window before the second one is made.
        first->close();
    }
    const auto second = window_with_settings();

    const ServerTab& server = *second->server_tab();
    QCOMPARE(server.folder_entry()->text(), QStringLiteral("/srv/共有"));
    QCOMPARE(server.port_entry()->text(), QStringLiteral("12345"));
    // This box was not touched in the first window, so it must come back ticked.
    QVERIFY(server.use_password_check()->isChecked());
    QVERIFY(!server.use_ipban_check()->isChecked());
    QVERIFY(!server.use_discovery_check()->isChecked());
    QVERIFY(server.password_entry()->text().isEmpty());
    const ClientTab& client = *second->client_tab();
    QCOMPARE(client.global_ip_entry()->text(), QStringLiteral("192.0.2.7"));
    QCOMPARE(client.global_port_entry()->text(), QStringLiteral("23456"));
    QVERIFY(!client.client_use_password_var()->isChecked());
    QCOMPARE(client.save_entry()->text(), QStringLiteral("/home/user/受信"));
    QVERIFY(client.client_password_entry()->text().isEmpty());
    const std::string written = test::read_file(temp.path() / "zok.conf");
    // Both passwords contain this word, so a single search covers the two of them.
    QVERIFY(written.find("secret") == std::string::npos);
}

// At 800x600 each tab shows every control whole, none over another and
// nothing to scroll to; the lists and the log give way.
void ZOKAppTest::every_control_fits_at_the_least_size() {
    ShownWindow shown;
    ZOKApp& window = shown.window;
    window.resize(800, 600);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (int page = 0; page < window.notebook()->count(); ++page) {
        // The controls of a page that is not selected are not visible and would all be skipped
        // below, so each page is brought to the front in turn.
        window.notebook()->setCurrentIndex(page);
        auto* area = qobject_cast<QScrollArea*>(window.notebook()->widget(page));
        QVERIFY(area != nullptr);
        QWidget* tab = area->widget();
        // Polled because the layout may need some turns of the event loop. A maximum of 0 means
        // that there is nothing to scroll.
        QTRY_COMPARE(area->verticalScrollBar()->maximum(), 0);
        QCOMPARE(area->horizontalScrollBar()->maximum(), 0);
        std::vector<QRect> taken;
        for (QWidget* control : tab->findChildren<QWidget*>()) {
            const bool input =
                qobject_cast<QAbstractButton*>(control) || qobject_cast<QLineEdit*>(control) ||
                qobject_cast<QAbstractScrollArea*>(control) || qobject_cast<QComboBox*>(control) ||
                qobject_cast<QProgressBar*>(control);
            // Parts inside a list or log are skipped, since those may scroll. A scroll area's
            // contents are children of its viewport, hence the look two levels up. Controls placed
            // directly on the tab are not caught by this: their parent is the tab, and the level
            // above it is the viewport, not the scroll area itself.
            if (!input || !control->isVisible() || control->parentWidget() == nullptr ||
                qobject_cast<QAbstractScrollArea*>(control->parentWidget()->parentWidget())) {
                continue;
            }
            // Put in the tab's coordinates, so that controls with different parents can be
            // compared.
            const QRect rect(control->mapTo(tab, QPoint(0, 0)), control->size());
            QVERIFY2(tab->rect().contains(rect), qPrintable(control->objectName()));
            // A control squeezed nearly flat would still lie inside the tab and overlap nothing,
            // so its height is checked as well.
            QVERIFY2(rect.height() >= 10, qPrintable(control->metaObject()->className()));
            for (const QRect& other : taken) {
                // Controls that merely touch are fine: rows 0 to 9 and rows 10 to 19 do not
                // intersect.
                QVERIFY2(!rect.intersects(other), qPrintable(control->metaObject()->className()));
            }
            taken.push_back(rect);
        }
        // Guards against a filter that skips nearly everything and so lets the page pass
        // unchecked.
        QVERIFY(taken.size() > 8);
    }
}

}  // namespace zok

// Creates the QApplication that widgets need before any test runs.
QTEST_MAIN(zok::ZOKAppTest)
#include "zok_app_test.moc"
