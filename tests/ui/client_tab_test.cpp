// The client tab's form, its peer list and its connection to a server.
#include <QAccessible>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "protocol/frame.h"
#include "ui/client_fixtures.h"
#include "ui/pixels.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

using test::ClientWindow;
using test::DialogCall;

// A failed QCOMPARE returns from this helper alone by default: the test is marked as failed, but
// its caller goes on with the next line.
void expect_font(const QWidget& widget, int points, bool bold) {
    QCOMPARE(widget.font().family(), QStringLiteral("MS UI Gothic"));
    QCOMPARE(widget.font().pointSize(), points);
    QCOMPARE(widget.font().bold(), bold);
}

// The lightest pixel of the widget's middle third: the text on a coloured
// button, the background on a light one.
QColor lightest_in_middle(QWidget& widget) {
    // Grabbing paints the widget into a pixmap, so the result does not depend on what else is on
    // the screen. For a widget of 90 by 30 the loops read x from 30 to 59 and y from 10 to 19,
    // which keeps borders and corners out.
    const QImage image = widget.grab().toImage();
    QColor lightest = Qt::black;
    for (int y = widget.height() / 3; y < 2 * widget.height() / 3; ++y) {
        for (int x = widget.width() / 3; x < 2 * widget.width() / 3; ++x) {
            const QColor colour = image.pixelColor(x, y);
            // The search starts from black, so the first lighter pixel replaces it; a region that
            // is black throughout gives black.
            if (colour.lightness() > lightest.lightness()) lightest = colour;
        }
    }
    return lightest;
}

// The lines under a failure that say what it means and what to try.
const QString WRONG_PASSWORD =
    QStringLiteral("パスワードが違います。パスワードと「パスワード使用」を確認してください");
// Expected where an answer arrives but cannot be used, as with a malformed listing entry
// (KeyError, TypeError) or a frame over the limit (ValueError).
const QString UNREADABLE_ANSWER = QStringLiteral(
    "サーバーの応答が読めません。相手がZOKサーバーか、ポートが正しいかを確認してください");

// Builds the dialog text the tab is expected to show, so that tests compare whole messages. Advice
// is set off by a blank line, and without it nothing is added after the error text.
QString error_text(const QString& server, const QString& kind, const QString& text,
                   const QString& advice = {}) {
    // The three-argument arg() replaces its markers in a single pass, so a "%1" inside a server's
    // text would stay as it is instead of being filled in again.
    return QStringLiteral("サーバー: %1\n\nエラー: %2\n%3").arg(server, kind, text) +
           (advice.isEmpty() ? QString() : QStringLiteral("\n\n") + advice);
}

}  // namespace

// QTest runs the private slots in the order of declaration. A slot whose name ends in _data runs
// first and supplies rows, and the slot without that ending then runs once per row, reading its
// values with QFETCH. Each test builds its own ClientWindow, so fields, lists and recorded dialogs
// never carry over. Connection tests follow one path: fill the form, press through run(), then
// compare the dialogs, the status, the listing and the rows, which can each change separately.
class ClientTabTest : public QObject {
    Q_OBJECT

  private slots:
    void frames_and_fields_have_their_texts_and_look();
    void buttons_have_their_colours_and_widths();
    void lists_show_rows_in_their_look();
    void browsing_fills_the_save_folder();
    void peers_found_elsewhere_are_posted_to_the_list();
    void peers_of_an_earlier_search_are_dropped();
    void double_click_fills_the_address_data();
    void double_click_fills_the_address();
    void double_click_with_the_mouse();
    void announced_public_address_is_only_shown();
    void connect_checks_the_form_data();
    void connect_checks_the_form();
    void connect_lists_the_files();
    void wrong_password_shows_the_server_error();
    void failed_connection_keeps_the_previous_listing();
    void bad_listing_entry_fails_midway_data();
    void bad_listing_entry_fails_midway();
    void listing_that_is_not_an_array_fails();
    void listing_beyond_its_bounds_fails();
    void handed_over_address_and_the_keyboard_connect();
    void server_error_text_is_shown_inert();
    void entries_are_named_by_their_labels();
    void window_keeps_running_while_a_listing_waits();
};

// Positions and pixels mean something only once the layout has been applied, hence the switch to
// the client page and the wait for the window to be exposed before anything is measured.
void ClientTabTest::frames_and_fields_have_their_texts_and_look() {
    ClientWindow shown;
    shown.window.notebook()->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    ClientTab& tab = shown.tab;
    // The notebook page is a scroll area around the tab, not the tab itself. This also confirms
    // that index 1, used by the other tests as well, is the client page.
    QCOMPARE(qobject_cast<QScrollArea*>(shown.window.notebook()->widget(1))->widget(), &tab);
    // The point lies inside the 15 pixel margin, where no frame covers the tab's own background.
    QCOMPARE(test::pixel_at(tab, {5, 5}), QColor("#F5F5F5"));

    // Three labelled frames, top to bottom, then the save row; 15 pixels of
    // margin around them and 10 between.
    QList<QGroupBox*> frames = tab.findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly);
    // findChildren() follows the order of the object tree, not the position on screen, so the
    // frames are sorted by height before they are told apart by index.
    std::sort(frames.begin(), frames.end(),
              [](QGroupBox* a, QGroupBox* b) { return a->y() < b->y(); });
    QCOMPARE(frames.size(), 3);
    QCOMPARE(frames[0]->title(), QStringLiteral(" 接続設定 "));
    QCOMPARE(frames[1]->title(), QStringLiteral(" LAN内ピア発見 "));
    QCOMPARE(frames[2]->title(), QStringLiteral(" ファイル一覧 "));
    QCOMPARE(frames[0]->geometry().topLeft(), QPoint(15, 15));
    QCOMPARE(frames[0]->width(), tab.width() - 30);
    // QRect::bottom() is y + height - 1, the last row inside the rectangle, so 1 is added before
    // the gap. A frame at y = 15 that is 60 high has its bottom at 74, and the next one must start
    // at 85. The checks with right() below count the same way.
    QCOMPARE(frames[1]->y(), frames[0]->geometry().bottom() + 1 + 10);
    QCOMPARE(frames[2]->y(), frames[1]->geometry().bottom() + 1 + 10);
    QVERIFY(tab.file_listbox()->parentWidget() == frames[2]);
    QCOMPARE(tab.save_entry()->y() > frames[2]->geometry().bottom(), true);
    // The last pixel row of the tab is height - 1: in a tab 400 high that is 399, so the button's
    // bottom must be at 384 to leave 15.
    QCOMPARE(tab.height() - 1 - tab.download_all_button()->geometry().bottom(), 15);
    // The file list takes the height the window gives.
    const int list_height = tab.file_listbox()->height();
    shown.window.resize(900, 900);
    // The new size reaches the nested layouts through events, so the height is polled rather than
    // read once.
    QTRY_VERIFY(tab.file_listbox()->height() > list_height);

    // Field labels in their order along the rows.
    QStringList labels;
    for (QLabel* label : tab.findChildren<QLabel*>()) {
        // Bold type marks the field labels; the hint beside the search button is a plain QLabel
        // and is left out this way.
        if (label->font().bold()) labels << label->text();
    }
    for (const QString& text : {QStringLiteral("グローバルIP"), QStringLiteral("ポート"),
                                QStringLiteral("パスワード"), QStringLiteral("保存先")}) {
        QVERIFY2(labels.contains(text), qPrintable(text));
    }

    // Entries: the address 20 characters wide, the port 10; the password
    // and save entries stretch.
    const int digit = QFontMetrics(tab.global_ip_entry()->font()).horizontalAdvance('0');
    QVERIFY(tab.global_ip_entry()->width() >= 20 * digit);
    QVERIFY(tab.global_ip_entry()->width() < 22 * digit);
    QVERIFY(tab.global_port_entry()->width() >= 10 * digit);
    QVERIFY(tab.global_port_entry()->width() < 12 * digit);
    QVERIFY(tab.client_password_entry()->width() > tab.global_ip_entry()->width());
    QVERIFY(tab.save_entry()->width() > tab.global_ip_entry()->width());
    for (QLineEdit* entry : {tab.global_ip_entry(), tab.global_port_entry(),
                             tab.client_password_entry(), tab.save_entry()}) {
        expect_font(*entry, 9, false);
    }
    // The port servers start with, and the user's download folder.
    QCOMPARE(tab.global_ip_entry()->text(), QString());
    QCOMPARE(tab.global_port_entry()->text(), QStringLiteral("9999"));
    QCOMPARE(tab.client_password_entry()->text(), QString());
    // The expected folder is asked of the platform at run time, since it differs between users and
    // systems. The check for an empty text below keeps two empty strings from passing as equal.
    QCOMPARE(tab.save_entry()->text(),
             QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    QVERIFY(!tab.save_entry()->text().isEmpty());

    tab.client_password_entry()->setText(QStringLiteral("秘密pw"));
    // One asterisk per character, whether wide or narrow: two kanji and two Latin letters give
    // four.
    QCOMPARE(tab.client_password_entry()->displayText(), QStringLiteral("****"));
    QCOMPARE(tab.client_use_password_var()->text(), QStringLiteral("パスワード使用"));
    QVERIFY(tab.client_use_password_var()->isChecked());

    // Found by its object name, as the tab is not asked for it through an accessor like the other
    // widgets.
    auto* hint = tab.findChild<QLabel*>(QStringLiteral("peer_hint"));
    QVERIFY(hint != nullptr);
    QCOMPARE(hint->text(),
             QStringLiteral("同一LAN内のZOKサーバーを自動検出（ダブルクリックで自動入力）"));
    expect_font(*hint, 8, false);
    QCOMPARE(hint->palette().color(QPalette::WindowText), QColor("#666666"));
    // The top right corner is used to read the background away from the letters.
    QCOMPARE(test::pixel_at(*hint, {hint->width() - 1, 0}), QColor("#F5F5F5"));
    QCOMPARE(hint->x(), tab.search_button()->geometry().right() + 1 + 10);
}

// Checks colours as painted, not only as configured: default_bg() gives the intended colour, and
// the pixels show that it and the text colour reach the screen.
void ClientTabTest::buttons_have_their_colours_and_widths() {
    ClientWindow shown;
    shown.window.notebook()->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    ClientTab& tab = shown.tab;

    struct Expected {
        Win98Button* button;
        QString text;
        QString background;
        QString foreground;
    };
    const Expected buttons[] = {
        {tab.connect_button(), QStringLiteral("接続"), "#2196F3", "#FFFFFF"},
        {tab.search_button(), QStringLiteral("ピアを検索"), "#FF9800", "#FFFFFF"},
        {tab.browse_button(), QStringLiteral("参照"), "#C0C0C0", "#000000"},
        {tab.download_button(), QStringLiteral("選択ダウンロード"), "#4CAF50", "#FFFFFF"},
        {tab.download_all_button(), QStringLiteral("全てダウンロード"), "#FF9800", "#FFFFFF"},
    };
    for (const Expected& expected : buttons) {
        QCOMPARE(expected.button->text(), expected.text);
        QCOMPARE(expected.button->default_bg(), expected.background);
        // Four pixels in from the corner is past the border and still clear of the centred text.
        QCOMPARE(test::pixel_at(*expected.button, {4, 4}), QColor(expected.background));
        const QColor lightest = lightest_in_middle(*expected.button);
        // White text on a coloured button is the lightest thing in its middle. Black text on grey
        // is darker than its surroundings, so there the lightest pixel is the background and the
        // text colour itself is not measured.
        if (expected.foreground == "#FFFFFF") {
            QCOMPARE(lightest, QColor("#FFFFFF"));
        } else {
            QCOMPARE(lightest, QColor(expected.background));
        }
    }
    // "接続" and "参照" are 8 characters wide.
    const int digit = QFontMetrics(tab.connect_button()->font()).horizontalAdvance('0');
    QVERIFY(tab.connect_button()->width() >= 8 * digit);
    QVERIFY(tab.browse_button()->width() >= 8 * digit);
    // Even where the caption is wider than eight digits, it must keep more than 15 pixels on
    // either side.
    QVERIFY(tab.connect_button()->width() >
            QFontMetrics(tab.connect_button()->font()).horizontalAdvance(QStringLiteral("接続")) +
                2 * 15);
    // Spacing along the rows.
    QCOMPARE(tab.connect_button()->x(), tab.global_port_entry()->geometry().right() + 1 + 10);
    QCOMPARE(tab.browse_button()->x(), tab.save_entry()->geometry().right() + 1 + 5);
    QCOMPARE(tab.download_button()->x(), tab.browse_button()->geometry().right() + 1 + 10);
    QCOMPARE(tab.download_all_button()->x(), tab.download_button()->geometry().right() + 1 + 5);
}

// Rows are added straight to the widgets, without a listing or a search, since only the look and
// the selection rules of the two lists matter here.
void ClientTabTest::lists_show_rows_in_their_look() {
    ClientWindow shown;
    shown.window.notebook()->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    QListWidget* peers = shown.tab.peer_listbox();
    QListWidget* files = shown.tab.file_listbox();

    QCOMPARE(peers->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(files->selectionMode(), QAbstractItemView::ExtendedSelection);
    for (QListWidget* list : {peers, files}) {
        expect_font(*list, 9, false);
        // Twelve rows are four times what the peer list shows at once, so it has to scroll.
        for (int i = 0; i < 12; ++i) list->addItem(QStringLiteral("LAN: 10.0.0.%1:9999").arg(i));
        QVERIFY(list->verticalScrollBar()->isVisible());
        // The scroll bar runs along the right edge.
        QCOMPARE(list->verticalScrollBar()->mapTo(list, QPoint(0, 0)).x() +
                     list->verticalScrollBar()->width(),
                 list->width() - list->frameWidth());
        list->setCurrentRow(0);
        const QRect first = list->visualItemRect(list->item(0));
        const QRect second = list->visualItemRect(list->item(1));
        // visualItemRect() is relative to the viewport, while the pixels are taken from the whole
        // list including its frame; this offset converts between them.
        const QPoint offset = list->viewport()->pos();
        // Two pixels in from the right end of the row lies beyond the text, so only the row's
        // background is read: blue for the selected first row, white for the second.
        QCOMPARE(test::pixel_at(*list, offset + QPoint(first.right() - 2, first.center().y())),
                 QColor("#2196F3"));
        QCOMPARE(test::pixel_at(*list, offset + QPoint(second.right() - 2, second.center().y())),
                 QColor("#FFFFFF"));
        // Column 0 belongs to the frame, which is black.
        QCOMPARE(test::pixel_at(*list, {0, list->height() / 2}), QColor("#000000"));
    }
    // Three rows of peers show at once, at least ten of files.
    const int row = peers->sizeHintForRow(0);
    // The peer list is fixed at exactly three rows, while the file list takes the height that is
    // left and so has only a lower bound.
    QCOMPARE(peers->viewport()->height(), 3 * row);
    QVERIFY(files->viewport()->height() >= 10 * row);

    // Several files may be chosen, one peer only.
    files->item(2)->setSelected(true);
    // Row 0 is still selected from the loop above, so rows 2 and 5 make three. In the peer list,
    // selecting row 2 takes the selection away from row 0 and leaves one.
    files->item(5)->setSelected(true);
    QCOMPARE(files->selectedItems().size(), 3);
    peers->item(2)->setSelected(true);
    QCOMPARE(peers->selectedItems().size(), 1);
}

void ClientTabTest::browsing_fills_the_save_folder() {
    ClientWindow shown;
    shown.tab.save_entry()->setText(QStringLiteral("/before"));
    // An empty answer stands for a dialog closed without a choice, which must leave the entry
    // alone.
    shown.dialogs->folder_answer = std::nullopt;
    shown.tab.browse_button()->click();
    QCOMPARE(shown.tab.save_entry()->text(), QStringLiteral("/before"));

    shown.dialogs->folder_answer = QStringLiteral("/tmp/受信");
    shown.tab.browse_button()->click();
    QCOMPARE(shown.tab.save_entry()->text(), QStringLiteral("/tmp/受信"));
    // Both presses asked for a folder, including the one that was given none, so the chosen folder
    // belongs to the second call.
    QCOMPARE(shown.dialogs->calls.size(), std::size_t{2});
    QCOMPARE(shown.dialogs->calls[1].kind, QStringLiteral("choose_folder"));
}

// on_peer_found() may be called from any thread, but widgets belong to the window's thread. The
// test shows that a call only queues the work and that the event loop does the rest.
void ClientTabTest::peers_found_elsewhere_are_posted_to_the_list() {
    ClientWindow shown;
    ClientTab& tab = shown.tab;
    // Joining does not run the event loop, so whatever the calls posted is still waiting when the
    // count is read below. That makes the check for 0 independent of timing.
    std::thread([&tab] {
        tab.on_peer_found("192.168.1.20", 9999, std::string("203.0.113.9"), 40001);
        // An empty address with port 0 and an absent address with an absent port both mean no
        // public address, so both rows end after the LAN part.
        tab.on_peer_found("192.168.1.21", 8000, std::string(), 0);
        tab.on_peer_found("192.168.1.22", 1, std::nullopt, std::nullopt);
        // Peer text is shown inert.
        tab.on_peer_found("192.168.1.23", 2, std::string("\u202e1.2.3.4\x1b"), 3);
    }).join();
    // Nothing touched the list from the other thread.
    QCOMPARE(tab.peer_listbox()->count(), 0);

    // QTRY_COMPARE runs the event loop between its attempts, which is what delivers the queued
    // peers. They appear in the order of the calls, so the row indexes below are fixed.
    QTRY_COMPARE(tab.peer_listbox()->count(), 4);
    QCOMPARE(tab.peer_listbox()->item(0)->text(),
             QStringLiteral("LAN: 192.168.1.20:9999 | 外部: 203.0.113.9:40001"));
    QCOMPARE(tab.peer_listbox()->item(1)->text(), QStringLiteral("LAN: 192.168.1.21:8000"));
    QCOMPARE(tab.peer_listbox()->item(2)->text(), QStringLiteral("LAN: 192.168.1.22:1"));
    // The direction override and the escape character are each replaced by one U+FFFD, and the
    // digits between them stay.
    QCOMPARE(tab.peer_listbox()->item(3)->text(),
             QStringLiteral("LAN: 192.168.1.23:2 | 外部: \uFFFD1.2.3.4\uFFFD:3"));
    // Each peer overwrites the status, so the last of the four remains.
    QCOMPARE(shown.status(), QStringLiteral(" ピア発見: 192.168.1.23:2"));
}

void ClientTabTest::peers_of_an_earlier_search_are_dropped() {
    ClientWindow shown;
    ClientTab& tab = shown.tab;
    // Put in directly, so that the press below has a row to clear as well as a queued one to hold
    // back.
    tab.peer_listbox()->addItem(QStringLiteral("LAN: 10.0.0.1:9999"));
    // Heard just before the next search empties the list, shown after it.
    std::thread([&tab] { tab.on_peer_found("10.0.0.1", 9999, std::nullopt, std::nullopt); }).join();
    // No event has run since the other thread's call, so its result is still queued when this
    // press starts a new search.
    tab.search_button()->click();
    QCOMPARE(shown.status(), QStringLiteral(" ピアを検索中..."));
    QCOMPARE(tab.peer_listbox()->count(), 0);

    // Gives the queued result time to be delivered. It must change neither the list nor the
    // status, or a server from the earlier search would appear as found by this one.
    QTest::qWait(100);
    QCOMPARE(tab.peer_listbox()->count(), 0);
    QCOMPARE(shown.status(), QStringLiteral(" ピアを検索中..."));
    // A peer reported after the press is accepted, which shows that results are told apart by
    // search and not simply shut out.
    tab.on_peer_found("10.0.0.2", 9999, std::nullopt, std::nullopt);
    QTRY_COMPARE(tab.peer_listbox()->count(), 1);
}

// Each row pairs a list text with the fields expected after the double click. The address is taken
// from the part before " | ", which must split at ":" into exactly two pieces.
void ClientTabTest::double_click_fills_the_address_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::newRow("LAN only") << "LAN: 192.168.1.20:9999"
                              << "192.168.1.20"
                              << "9999";
    QTest::newRow("public part only shown") << "LAN: 192.168.1.20:9999 | 外部: 203.0.113.9:40001"
                                            << "192.168.1.20"
                                            << "9999";
    // The port is copied as text without being checked. "None" therefore lands in the field, and
    // it is left to the connect button to refuse it.
    QTest::newRow("port not announced") << "LAN: 192.168.1.22:None"
                                        << "192.168.1.22"
                                        << "None";
    // Three pieces, or one, cannot be told apart as address and port, so both fields keep their
    // old values instead of being filled halfway.
    QTest::newRow("three pieces") << "LAN: 192.168.1.20:9999:1 | 外部: 203.0.113.9:40001"
                                  << "old ip"
                                  << "old port";
    QTest::newRow("one piece") << "LAN: 192.168.1.20"
                               << "old ip"
                               << "old port";
}

void ClientTabTest::double_click_fills_the_address() {
    QFETCH(QString, row);
    QFETCH(QString, ip);
    QFETCH(QString, port);
    ClientWindow shown;
    ClientTab& tab = shown.tab;
    // Recognisable old values make an untouched field differ from one that was cleared.
    shown.fill(QStringLiteral("old ip"), QStringLiteral("old port"), QString(), true);

    tab.peer_listbox()->addItem(row);
    // Adding a row does not make it current, and with no current row the call must leave the
    // fields alone.
    tab.on_peer_double_click();
    QCOMPARE(tab.global_ip_entry()->text(), QStringLiteral("old ip"));

    tab.peer_listbox()->setCurrentRow(0);
    tab.on_peer_double_click();
    QCOMPARE(tab.global_ip_entry()->text(), ip);
    QCOMPARE(tab.global_port_entry()->text(), port);
}

// Sends real mouse events, where the test above calls the handler directly, so it also covers the
// connection from the list's signal and the choice of button.
void ClientTabTest::double_click_with_the_mouse() {
    ClientWindow shown;
    shown.window.notebook()->setCurrentIndex(1);
    QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
    ClientTab& tab = shown.tab;
    tab.peer_listbox()->addItem(QStringLiteral("LAN: 192.168.1.20:9999"));
    tab.peer_listbox()->addItem(QStringLiteral("LAN: 192.168.1.21:9999 | 外部: 203.0.113.9:41000"));
    // Item views take their mouse events on the viewport, and visualItemRect() uses the same
    // coordinates, so the centre can be passed on unchanged.
    QWidget* viewport = tab.peer_listbox()->viewport();
    const QPoint second = tab.peer_listbox()->visualItemRect(tab.peer_listbox()->item(1)).center();

    // A double click with the right button must not fill anything; the address is still in its
    // initial empty state.
    QTest::mouseDClick(viewport, Qt::RightButton, {}, second);
    QCOMPARE(tab.global_ip_entry()->text(), QString());

    QTest::mouseClick(viewport, Qt::LeftButton, {}, second);
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, second);
    QCOMPARE(tab.global_ip_entry()->text(), QStringLiteral("192.168.1.21"));
    QCOMPARE(tab.global_port_entry()->text(), QStringLiteral("9999"));
}

// A peer may announce any public address; the password goes only to the
// address its announcement came from.
void ClientTabTest::announced_public_address_is_only_shown() {
    // Follows one announcement the whole way, from the listening thread through the list to the
    // fields, rather than starting from a row typed in by the test.
    ClientWindow shown;
    ClientTab& tab = shown.tab;
    std::thread([&tab] {
        tab.on_peer_found("192.168.1.30", 9999, std::string("203.0.113.66"), 4444);
    }).join();
    QTRY_COMPARE(tab.peer_listbox()->count(), 1);
    QCOMPARE(tab.peer_listbox()->item(0)->text(),
             QStringLiteral("LAN: 192.168.1.30:9999 | 外部: 203.0.113.66:4444"));

    tab.peer_listbox()->setCurrentRow(0);
    tab.on_peer_double_click();
    QCOMPARE(tab.global_ip_entry()->text(), QStringLiteral("192.168.1.30"));
    QCOMPARE(tab.global_port_entry()->text(), QStringLiteral("9999"));
}

// The rows also fix the order of the checks: missing address or port, then missing password, then
// a port that is no number. With an empty address, port "x" and no password, all three apply and
// only the first is reported.
void ClientTabTest::connect_checks_the_form_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("use_password");
    QTest::addColumn<QString>("error");
    const QString no_address = QStringLiteral("IPとポートを入力してください");
    const QString no_password = QStringLiteral("パスワードを入力してください");
    const QString bad_port = QStringLiteral("無効なポート番号");
    QTest::newRow("no IP") << ""
                           << "9999"
                           << "pw" << true << no_address;
    QTest::newRow("no port") << "127.0.0.1"
                             << ""
                             << "pw" << true << no_address;
    QTest::newRow("nothing, address first") << ""
                                            << "x"
                                            << "" << true << no_address;
    QTest::newRow("no password") << "127.0.0.1"
                                 << "9999"
                                 << "" << true << no_password;
    // Two faults at once, a missing password and the port "x"; the password must be the one
    // reported.
    QTest::newRow("password before port") << "127.0.0.1"
                                          << "x"
                                          << "" << true << no_password;
    QTest::newRow("port not a number") << "127.0.0.1"
                                       << "99 99"
                                       << "pw" << true << bad_port;
    // With the box unticked the empty password is no fault, so the check goes on to the port, and
    // "99.5" is refused rather than cut to 99.
    QTest::newRow("port a fraction") << "127.0.0.1"
                                     << "99.5"
                                     << "" << false << bad_port;
}

void ClientTabTest::connect_checks_the_form() {
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QString, password);
    QFETCH(bool, use_password);
    QFETCH(QString, error);
    ClientWindow shown;
    const QString status = shown.status();
    shown.fill(ip, port, password, use_password);

    // A refused form starts no job, so run() finds the tab idle and returns without waiting.
    QVERIFY(shown.run(shown.tab.connect_button()));

    // Comparing the whole list of calls shows that one dialog appeared and no second one followed
    // it.
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{{QStringLiteral("error"), QStringLiteral("エラー"), error}}));
    // The check comes before anything is announced in the status bar, so the text read at the
    // start must still stand.
    QCOMPARE(shown.status(), status);
    QVERIFY(!shown.tab.listing());
}

// Runs the full exchange with a real server: the form, the request, the dialog, the listing and
// the row texts.
void ClientTabTest::connect_lists_the_files() {
    test::ServedFolder served;
    served.write("a.txt", "hello");
    // Just above and just below half of a hundredth of a megabyte.
    served.write("資料/メモ 1.txt", std::string(5243, 'm'));
    // A megabyte is counted as 1048576 bytes, so 0.005 MB is 5242.88 bytes. 5243 is therefore
    // shown as 0.01 and 5242 as 0.00.
    served.write("資料/メモ 2.txt", std::string(5242, 'm'));
    // One and a half times 1048576, to be shown as exactly 1.50.
    served.write("sub/b.bin", std::string(1572864, 'b'));
    ClientWindow shown;
    // Full-width digits are read as the number they show.
    QString port = served.port_text();
    // Moves each digit from the ASCII range to the full-width one, which begins at U+FF10: "9",
    // for example, becomes U+FF19.
    for (QChar& c : port) c = QChar(c.unicode() - u'0' + 0xFF10);
    shown.fill(QStringLiteral("127.0.0.1"), port, QString(), false);

    QVERIFY(shown.run(shown.tab.connect_button()));

    // The dialog is expected to name the port in ASCII digits, although the field holds full-width
    // ones.
    const QString server = QStringLiteral("127.0.0.1:") + served.port_text();
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{{QStringLiteral("information"), QStringLiteral("接続成功"),
                                       server + QStringLiteral("\n\n4個のファイル")}}));
    QCOMPARE(shown.status(), QStringLiteral(" 接続成功: 4ファイル"));
    QVERIFY(shown.tab.listing().has_value());
    const std::vector<std::string> names = shown.listed_names();
    // Compared as a set because the order in which the server lists its folder is not part of what
    // is tested.
    QCOMPARE(std::set<std::string>(names.begin(), names.end()),
             (std::set<std::string>{"a.txt", "sub/b.bin", "資料/メモ 1.txt", "資料/メモ 2.txt"}));
    const std::map<std::string, QString> rows{
        {"a.txt", QStringLiteral("a.txt  (0.00 MB)")},
        {"sub/b.bin", QStringLiteral("sub/b.bin  (1.50 MB)")},
        {"資料/メモ 1.txt", QStringLiteral("資料/メモ 1.txt  (0.01 MB)")},
        {"資料/メモ 2.txt", QStringLiteral("資料/メモ 2.txt  (0.00 MB)")}};
    QCOMPARE(shown.tab.file_listbox()->count(), 4);
    for (int row = 0; row < 4; ++row) {
        // Whatever the order, row n must describe entry n of the listing. select_files() depends
        // on that match when it picks rows by name.
        QCOMPARE(shown.tab.file_listbox()->item(row)->text(),
                 rows.at(names[static_cast<std::size_t>(row)]));
    }

    // A second connection replaces the rows.
    served.write("c.txt", "c");
    QVERIFY(shown.run(shown.tab.connect_button()));
    // Appending instead of replacing would give 4 + 5 = 9 rows.
    QCOMPARE(shown.tab.file_listbox()->count(), 5);
    QCOMPARE(shown.tab.listing()->size(), std::size_t{5});
    QCOMPARE(shown.status(), QStringLiteral(" 接続成功: 5ファイル"));
}

// The server's own word, "Unauthorized", is kept in the message, and the advice below it says what
// to do about it.
void ClientTabTest::wrong_password_shows_the_server_error() {
    test::ServedFolder served("secret", true);
    served.write("a.txt", "hello");
    ClientWindow shown;
    shown.fill(QStringLiteral("127.0.0.1"), served.port_text(), QStringLiteral("wrong"), true);

    QVERIFY(shown.run(shown.tab.connect_button()));

    const QString server = QStringLiteral("127.0.0.1:") + served.port_text();
    QCOMPARE(
        shown.dialogs->calls,
        (std::vector<DialogCall>{{QStringLiteral("error"), QStringLiteral("接続エラー"),
                                  error_text(server, QStringLiteral("Exception"),
                                             QStringLiteral("Unauthorized"), WRONG_PASSWORD)}}));
    QCOMPARE(shown.status(), QStringLiteral(" 接続失敗"));
    // Nothing had been listed before, so the failure must not leave an empty listing behind that
    // would look like a connected server without files.
    QVERIFY(!shown.tab.listing());
    QCOMPARE(shown.tab.file_listbox()->count(), 0);
}

void ClientTabTest::failed_connection_keeps_the_previous_listing() {
    test::ServedFolder served("secret", true);
    served.write("a.txt", "hello");
    served.write("sub/b.txt", "world");
    test::TempFolder save;
    ClientWindow shown;
    shown.fill(QStringLiteral("127.0.0.1"), served.port_text(), QStringLiteral("secret"), true);
    QVERIFY(shown.run(shown.tab.connect_button()));
    QCOMPARE(shown.tab.file_listbox()->count(), 2);
    // Copied, so that the comparison after the failure is made against the old entries and not
    // against whatever the tab then holds.
    const std::vector<ListedFile> listing = *shown.tab.listing();
    QStringList rows;
    for (int row = 0; row < 2; ++row) rows << shown.tab.file_listbox()->item(row)->text();

    // The server answers an error: a failed request like any other.
    shown.tab.client_password_entry()->setText(QStringLiteral("wrong"));
    QVERIFY(shown.run(shown.tab.connect_button()));
    QCOMPARE(shown.status(), QStringLiteral(" 接続失敗"));
    // The entries and the visible rows are kept separately by the tab, so both are compared.
    QVERIFY(*shown.tab.listing() == listing);
    QCOMPARE(shown.tab.file_listbox()->count(), 2);
    for (int row = 0; row < 2; ++row)
        QCOMPARE(shown.tab.file_listbox()->item(row)->text(), rows[row]);

    // And what it shows can still be fetched, with the fields as they are now.
    shown.tab.client_password_entry()->setText(QStringLiteral("secret"));
    // Downloads read the form again when the button is pressed, which is why the right password
    // had to be put back first.
    shown.tab.save_entry()->setText(QString::fromStdString(save.path().string()));
    shown.select_files({"sub/b.txt"});
    QVERIFY(shown.run(shown.tab.download_button()));
    QCOMPARE(shown.status(), QStringLiteral(" 完了: 1成功 0失敗"));
    // "sub/b.txt" is saved as "b.txt": the folder part of the shared name is dropped, and a.txt,
    // which was not selected, is absent.
    QCOMPARE(test::tree_of(save.path()), (std::map<std::string, std::string>{{"b.txt", "world"}}));
}

// `rows` is the number of entries shown before the faulty one stops the reading. In the first case
// the third entry is well formed, yet only "one.txt" gets a row.
void ClientTabTest::bad_listing_entry_fails_midway_data() {
    QTest::addColumn<QString>("files");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("rows");
    QTest::newRow("no name") << R"([{"name": "one.txt", "size": 1}, {"size": 2},
                                    {"name": "three.txt", "size": 3}])"
                             << "KeyError"
                             << "'name'" << 1;
    QTest::newRow("no size") << R"([{"name": "one.txt", "size": 1}, {"name": "two.txt"}])"
                             << "KeyError"
                             << "'size'" << 1;
    QTest::newRow("size not a number")
        << R"([{"name": "one.txt", "size": 1}, {"name": "two.txt", "size": "2"}])"
        << "TypeError"
        << "'size' is not a number: \"2\"" << 1;
    QTest::newRow("first entry not an object")
        << R"(["one.txt"])"
        << "TypeError"
        << "listing entry is not an object: \"one.txt\"" << 0;
}

void ClientTabTest::bad_listing_entry_fails_midway() {
    QFETCH(QString, files);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(int, rows);
    const Json listing = Json::parse(files.toStdString());
    // Only "one.txt" and "three.txt" can be fetched. A request for "two.txt" is answered with
    // "File not found", so it counts as a failure further down.
    test::ScriptedFiles scripted(
        test::serve_files(listing, {{"one.txt", "1"}, {"three.txt", "333"}}));
    test::TempFolder save;
    ClientWindow shown;
    // An old entry and its row are put in place first, to show that they give way even though the
    // new listing turns out to be faulty.
    shown.tab.set_listing({{.name = "old.txt", .size = 1}});
    shown.tab.file_listbox()->addItem(QStringLiteral("old.txt  (0.00 MB)"));
    shown.fill(QStringLiteral("127.0.0.1"), scripted.port_text(), QString(), false);

    QVERIFY(shown.run(shown.tab.connect_button()));

    const QString server = QStringLiteral("127.0.0.1:") + scripted.port_text();
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{{QStringLiteral("error"), QStringLiteral("接続エラー"),
                                       error_text(server, kind, text, UNREADABLE_ANSWER)}}));
    QCOMPARE(shown.status(), QStringLiteral(" 接続失敗"));
    // The list was emptied and the listing kept before the bad entry came.
    QVERIFY(*shown.tab.listing() == read_listing(listing).entries);
    QCOMPARE(shown.tab.file_listbox()->count(), rows);
    if (rows == 1) {
        QCOMPARE(shown.tab.file_listbox()->item(0)->text(), QStringLiteral("one.txt  (0.00 MB)"));
    }

    // Fetching everything takes what can be fetched; an entry without a
    // name counts as failed at once.
    shown.tab.save_entry()->setText(QString::fromStdString(save.path().string()));
    // Works from the listing and not from the rows. In the "no name" case only one row is visible,
    // but "three.txt" is fetched too.
    QVERIFY(shown.run(shown.tab.download_all_button()));
    std::map<std::string, std::string> expected;
    int successes = 0;
    for (const Json& entry : listing) {
        // Rebuilds the expected result from the raw answer. "no name" gives 2 successes and 1
        // failure out of 3 entries, "no size" gives 1 and 1 as "two.txt" is not served, and the
        // bare string gives 0 and 1.
        if (entry.is_object() && entry.contains("name")) {
            const std::string name = entry["name"].get<std::string>();
            if (name == "one.txt" || name == "three.txt") {
                expected[name] = name == "one.txt" ? "1" : "333";
                ++successes;
            }
        }
    }
    QCOMPARE(test::tree_of(save.path()), expected);
    QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: %1成功 %2失敗")
                                 .arg(successes)
                                 .arg(static_cast<int>(listing.size()) - successes));
}

void ClientTabTest::listing_that_is_not_an_array_fails() {
    test::ScriptedFiles scripted([](Socket& connection, const Json&) {
        // The inner braces make a JSON object with the key "name", not an array with one entry, so
        // "files" has the wrong type as a whole.
        test::send_json(connection, {{"status", "success"}, {"files", {{"name", "a.txt"}}}});
    });
    ClientWindow shown;
    shown.tab.set_listing({{.name = "old.txt", .size = 1}});
    shown.tab.file_listbox()->addItem(QStringLiteral("old.txt  (0.00 MB)"));
    shown.fill(QStringLiteral("127.0.0.1"), scripted.port_text(), QString(), false);

    QVERIFY(shown.run(shown.tab.connect_button()));

    QCOMPARE(shown.status(), QStringLiteral(" 接続失敗"));
    QCOMPARE(shown.dialogs->calls.size(), std::size_t{1});
    // Only the part that names the fault is looked for here; the full layout of such a dialog is
    // compared in the test of bad entries.
    QVERIFY(shown.dialogs->calls[0].text.contains(
        QStringLiteral("エラー: TypeError\nthe listing is not an array")));
    // Like a listing whose first entry is bad: nothing left to show or fetch.
    QCOMPARE(shown.tab.file_listbox()->count(), 0);
    // The listing is present but empty, so dereferencing it is valid and "old.txt" is gone from
    // it.
    QVERIFY(*shown.tab.listing() == std::vector<ListedFile>{});
    QVERIFY(shown.run(shown.tab.download_all_button()));
    // The press starts no job and only adds a dialog, which is the last one recorded; the first is
    // still the connection error.
    QCOMPARE(shown.dialogs->calls.back().text, QStringLiteral("先に接続してください"));
}

// The server's message is its own text: it may not lay out the dialog.
// A listing over the client's bound is refused as its length arrives; what
// was shown stays.
void ClientTabTest::listing_beyond_its_bounds_fails() {
    // One byte over the client's limit, the smallest length it has to refuse: 67108864 + 1.
    const std::uint32_t length = ClientLimits{}.max_answer_length + 1;
    test::ScriptedFiles scripted([length](Socket& connection, const Json&) {
        // Only the header is sent and no content follows, so the refusal can rest on nothing but
        // the announced length.
        connection.send_all(encode_frame_header(length));
        std::uint8_t byte = 0;
        // Waits for the client to close, within the ten seconds ScriptedFiles allows. Returning at
        // once would end the script while the client may still be reading the header.
        connection.receive_some({&byte, 1});
    });
    ClientWindow shown;
    shown.tab.set_listing({{.name = "old.txt", .size = 1}});
    shown.tab.file_listbox()->addItem(QStringLiteral("old.txt  (0.00 MB)"));
    shown.fill(QStringLiteral("127.0.0.1"), scripted.port_text(), QString(), false);

    QVERIFY(shown.run(shown.tab.connect_button()));

    const QString server = QStringLiteral("127.0.0.1:") + scripted.port_text();
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{
                 {QStringLiteral("error"), QStringLiteral("接続エラー"),
                  error_text(server, QStringLiteral("ValueError"),
                             QStringLiteral("frame of 67108865 bytes exceeds the limit of "
                                            "67108864"),
                             UNREADABLE_ANSWER)}}));
    QCOMPARE(shown.status(), QStringLiteral(" 接続失敗"));
    // The old row survives because the answer was refused before there was any listing to put in
    // its place, unlike an answer that arrives whole with the wrong content.
    QCOMPARE(shown.tab.file_listbox()->count(), 1);
}

// "HOST:PORT" pasted into the address field fills the port; Tab goes from the
// address to the port, the password and "接続", and Enter in any of the
// fields connects; unticked, the password cannot be typed.
void ClientTabTest::handed_over_address_and_the_keyboard_connect() {
    test::ScriptedFiles scripted(
        test::serve_files(Json::array({{{"name", "a.txt"}, {"size", 1}}}), {{"a.txt", "a"}}));
    ClientWindow shown;
    ClientTab& tab = shown.tab;
    shown.window.notebook()->setCurrentIndex(1);
    shown.window.activateWindow();
    // Without an active window there is no focus widget, and the key presses below would have no
    // target.
    QVERIFY(QTest::qWaitForWindowActive(&shown.window));

    tab.global_ip_entry()->setFocus();
    std::vector<QWidget*> visited;
    for (int i = 0; i < 3; ++i) {
        // The key goes to whichever widget has the focus at that moment, so each step starts where
        // the previous one ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget());
    }
    // The password check box is not among the three stops: Tab leads from the password straight to
    // the button.
    QCOMPARE(visited, (std::vector<QWidget*>{tab.global_port_entry(), tab.client_password_entry(),
                                             tab.connect_button()}));

    tab.client_use_password_var()->setChecked(false);
    QVERIFY(!tab.client_password_entry()->isEnabled());
    tab.client_use_password_var()->setChecked(true);
    QVERIFY(tab.client_password_entry()->isEnabled());

    // fill() sets the address first and then empties the port. The port can therefore only come
    // from a split made after both fields were set. The leading space has to disappear as well.
    shown.fill(QStringLiteral(" 127.0.0.1:") + scripted.port_text(), QString(), QString(), false);
    QTest::keyClick(tab.global_port_entry(), Qt::Key_Return);
    // run() presses a button itself, so after a key press the wait for the job is written out
    // here.
    QVERIFY(QTest::qWaitFor([&tab] { return !tab.busy(); }, 30000));

    QCOMPARE(tab.global_ip_entry()->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(tab.global_port_entry()->text(), scripted.port_text());
    QCOMPARE(shown.status(), QStringLiteral(" 接続成功: 1ファイル"));
}

// A server could otherwise use line breaks to imitate the dialog's own "エラー:" line. The error text
// must stay one line under the real heading.
void ClientTabTest::server_error_text_is_shown_inert() {
    test::ScriptedFiles scripted([](Socket& connection, const Json&) {
        // Five characters need replacing: the two line breaks after "no", the one before "OK", the
        // direction override and the bell. Each becomes one U+FFFD in the expected text.
        test::send_json(connection, {{"status", "error"},
                                     {"message", "no\n\nエラー: Exception\nOK\u202E\u0007"}});
    });
    ClientWindow shown;
    shown.fill(QStringLiteral("127.0.0.1"), scripted.port_text(), QString(), false);

    QVERIFY(shown.run(shown.tab.connect_button()));

    const QString server = QStringLiteral("127.0.0.1:") + scripted.port_text();
    QCOMPARE(
        shown.dialogs->calls,
        (std::vector<DialogCall>{
            {QStringLiteral("error"), QStringLiteral("接続エラー"),
             error_text(server, QStringLiteral("Exception"),
                        QStringLiteral("no\uFFFD\uFFFDエラー: Exception\uFFFDOK\uFFFD\uFFFD"))}}));
}

// Assistive software announces a field by its accessible name, so the visible label has to be tied
// to the entry and not merely placed next to it.
void ClientTabTest::entries_are_named_by_their_labels() {
    ClientWindow shown;
    ClientTab& tab = shown.tab;
    const std::pair<QWidget*, QString> named[] = {
        {tab.global_ip_entry(), QStringLiteral("グローバルIP")},
        {tab.global_port_entry(), QStringLiteral("ポート")},
        {tab.client_password_entry(), QStringLiteral("パスワード")},
        {tab.save_entry(), QStringLiteral("保存先")},
    };
    for (const auto& [entry, label] : named) {
        // Qt keeps ownership of the returned interface, so it is not deleted here.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(entry);
        QVERIFY(accessible != nullptr);
        QCOMPARE(accessible->text(QAccessible::Name), label);
    }
}

// The request must run off the window's thread: while the server stays silent, timers go on
// firing, the status is shown, and the cancel button works.
void ClientTabTest::window_keeps_running_while_a_listing_waits() {
    // Takes the request and never answers.
    test::ScriptedFiles silent([](Socket& connection, const Json&) {
        std::uint8_t byte = 0;
        // Blocks until the client closes the connection or the ten seconds set by ScriptedFiles
        // pass. The test cancels after about one second, well before that limit.
        connection.receive_some({&byte, 1});
    });
    ClientWindow shown;
    ClientTab& tab = shown.tab;
    shown.tab.set_listing({{.name = "old.txt", .size = 1}});
    tab.file_listbox()->addItem(QStringLiteral("old.txt  (0.00 MB)"));
    shown.fill(QStringLiteral("127.0.0.1"), silent.port_text(), QString(), false);
    QVERIFY(!tab.cancel_button()->isEnabled());
    int ticks = 0;
    QTimer ticking;
    // These ticks are delivered by the window's own event loop, so they stop if a slot blocks it.
    QObject::connect(&ticking, &QTimer::timeout, [&ticks] { ++ticks; });
    ticking.start(20);

    tab.connect_button()->click();
    const QString server = QStringLiteral("127.0.0.1:") + silent.port_text();
    // Read directly after the click, without running any events: the slot itself has to set the
    // status and the busy state before it returns.
    QCOMPARE(shown.status(), QStringLiteral(" 接続中: ") + server);
    QVERIFY(tab.busy());
    // Busy, with no length to show yet.
    QCOMPARE(tab.progress_bar()->maximum(), 0);
    // Once the request has been recorded, the client is waiting for the answer and no longer
    // connecting, which is the state to be measured and cancelled.
    QTRY_COMPARE_WITH_TIMEOUT(silent.requests().size(), std::size_t{1}, 10000);
    QElapsedTimer waited;
    waited.start();
    QTest::qWait(1000);
    QVERIFY(tab.busy());
    // 1000 ms at one tick per 20 ms would give 50; a quarter of that, 12, is enough, so a slow
    // machine passes while a blocked window does not.
    QVERIFY2(ticks >= waited.elapsed() / 20 / 4, qPrintable(QString::number(ticks)));

    // "中止" ends the wait at once; the listing stays as it was.
    QElapsedTimer cancelled;
    cancelled.start();
    tab.cancel_button()->click();
    // The one second allowed is far below the server's ten, so only the cancelling can have ended
    // the wait.
    QTRY_VERIFY_WITH_TIMEOUT(!tab.busy(), 1000);
    QVERIFY(cancelled.elapsed() < 1000);
    QCOMPARE(shown.status(), QStringLiteral(" 接続失敗"));
    // A stop the user asked for is shown in the status alone and opens no error dialog.
    QCOMPARE(shown.dialogs->calls, std::vector<DialogCall>{});
    QCOMPARE(tab.file_listbox()->count(), 1);
    QCOMPARE(tab.listing()->size(), std::size_t{1});
    QVERIFY(!tab.cancel_button()->isEnabled());
    // The bar is back to a fixed range, so it no longer shows activity once the job is over.
    QCOMPARE(tab.progress_bar()->maximum(), 1000);
}

}  // namespace zok

// Supplies main() with the QApplication that widgets need and runs the slots. The .moc file is
// included below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(zok::ClientTabTest)
#include "client_tab_test.moc"
