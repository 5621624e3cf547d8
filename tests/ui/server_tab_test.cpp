/*
 * Drives the server tab inside a real window and checks its layout, its input checks, the start
 * and stop of sharing, LAN announcements and the log. Tests fill the form through TabWindow, start
 * a session, and then poll widgets, status bar and log, because a session's worker reports back
 * through the event loop. The agent given to the window decides how a start ends: the default one
 * cannot be launched, so the start fails and cleans up, while the fake one brings the server up.
 * Fake STUN and LAN peers on loopback record what the server sends. Layout tests read geometry and
 * pixels of a window that has not started anything.
 */
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QTime>
#include <QTimer>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "client/p2p_client.h"
#include "nat/stun_messages.h"
#include "nat/udp_peer.h"
#include "net/socket.h"
#include "protocol/frame.h"
#include "protocol/wire_json.h"
#include "support/child_pids.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

#include "ui/pixels.h"
#include "ui/server_tab_fixture.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

using test::TabWindow;

// The leading space is part of the status bar text. Log lines are stored without it and get it
// only when they are mirrored into the status bar.
const QString TUNNEL_FAILED = QStringLiteral(
    " サーバー起動失敗 | エラー: ngrokトンネルを開始できませんでした。ログを確認してください。");
const QString FAILED = QStringLiteral(" サーバー起動失敗 | エラー: 処理ログを確認してください。");
// The stand-in agent that cannot be started, and what the tab says of it.
const QString MISSING_AGENT_ADVICE =
    QStringLiteral("[対処] ngrok が見つかりません: /nonexistent/zok-test/ngrok に置いてください");
// The log line of a failed tunnel. With the missing agent it is followed by the advice above and
// then by the stop line, and the tests compare that order.
const QString TUNNEL_ERROR =
    QStringLiteral("[エラー] ngrokトンネル開始に失敗したため、サーバーを起動できませんでした。");

// A failed QCOMPARE by default returns only from this helper, so the calling test is marked as
// failed but carries on with its next line.
void expect_font(const QWidget& widget, int points, bool bold) {
    QCOMPARE(widget.font().family(), QStringLiteral("MS UI Gothic"));
    QCOMPARE(widget.font().pointSize(), points);
    QCOMPARE(widget.font().bold(), bold);
}

// Searches all descendants for an exact text match and returns null when there is none, so callers
// check the result before they use it.
QLabel* label_with(QWidget& parent, const QString& text) {
    for (QLabel* label : parent.findChildren<QLabel*>()) {
        if (label->text() == text) {
            return label;
        }
    }
    return nullptr;
}

// The geometry of `widget` in the coordinates of `ancestor`.
QRect rect_in(const QWidget& widget, const QWidget& ancestor) {
    // QRect::right() and bottom() name the last pixel inside, which is why the gaps below subtract
    // 1. A widget ending at right() 104 and a neighbour starting at 115 have 115 - 104 - 1 = 10
    // free pixels between them.
    return {widget.mapTo(&ancestor, QPoint(0, 0)), widget.size()};
}

// The unit for widths given in characters. It follows the widget's own font, so the limits hold
// whatever size the font is rendered at.
int zero_width(const QWidget& widget) {
    return QFontMetrics(widget.font()).horizontalAdvance(QLatin1Char('0'));
}

// A STUN server on loopback that tells each caller its own address.
test::UdpPeer stun_responder() {
    return test::UdpPeer([](const Datagram& request) {
        return std::vector<Bytes>{test::success_for(request.data, request.source)};
    });
}

// Shifts each digit into the full-width block, so '8' becomes U+FF18. The input must be decimal
// digits, because digitValue() is -1 for anything else.
QString full_width(const QString& digits) {
    QString out;
    for (const QChar digit : digits) {
        out.append(QChar(0xFF10 + digit.digitValue()));
    }
    return out;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared and feeds a test from the slot of
// the same name ending in _data. Each test builds its own window, but the clipboard is shared by
// the whole process, so tests that check it first put a known text there.
class ServerTabTest : public QObject {
    Q_OBJECT

  private slots:
    void tab_is_the_first_page_with_its_margins();
    void settings_frame_holds_the_three_rows();
    void address_box_is_yellow_with_the_start_texts();
    void entries_are_named_by_their_labels();
    void buttons_and_log_look_and_start_states();
    void input_errors_stop_before_anything_starts_data();
    void input_errors_stop_before_anything_starts();
    void full_width_port_digits_are_read();
    void options_off_are_logged_and_given_to_the_server();
    void existing_file_as_folder_is_served_empty();
    void stun_answer_fills_the_global_address_and_copy_copies_it();
    void copy_without_a_stun_answer_warns_and_leaves_the_clipboard();
    void enter_starts_and_the_form_stays_as_shared_while_serving();
    void a_failed_start_stops_and_says_what_to_do();
    void blocked_addresses_are_listed_and_can_be_let_in();
    void outcome_failed_when_the_port_is_taken();
    void outcome_serving_shows_the_public_address();
    void window_lives_through_a_slow_stun_lookup_and_stops_it();
    void lan_announcements_follow_the_option_data();
    void lan_announcements_follow_the_option();
    void log_lines_are_stamped_mirrored_and_scrolled();
    void log_lines_from_threads_keep_their_order();
    void log_lines_after_the_window_has_gone_go_nowhere();
    void log_lines_show_peer_text_inert();
    void log_keeps_its_last_lines_below_a_count_of_the_dropped_ones();
    void browse_puts_the_chosen_folder_in_the_entry();
};

void ServerTabTest::tab_is_the_first_page_with_its_margins() {
    TabWindow shown;
    ServerTab& tab = shown.tab();
    // The notebook page is a scroll area and the tab is the widget inside it, so the pointer is
    // compared one level down.
    QCOMPARE(qobject_cast<QScrollArea*>(shown.window().notebook()->widget(0))->widget(), &tab);
    QCOMPARE(shown.window().notebook()->tabText(0), QStringLiteral("  サーバー  "));

    // Five pixels in from a corner still lies within the 15-pixel margin, so the sample shows the
    // tab's own background and not a child widget.
    QCOMPARE(test::pixel_at(tab, {5, 5}), QColor("#F5F5F5"));
    QCOMPARE(test::pixel_at(tab, {tab.width() - 5, tab.height() - 5}), QColor("#F5F5F5"));
    // The frames have no accessor and are found as parents of known widgets. The cast gives null
    // if the entry or the log no longer sits directly in a group box.
    auto* settings = qobject_cast<QGroupBox*>(tab.folder_entry()->parentWidget());
    auto* log = qobject_cast<QGroupBox*>(tab.server_log()->parentWidget());
    QVERIFY(settings != nullptr && log != nullptr);
    const QRect settings_rect = rect_in(*settings, tab);
    const QRect log_rect = rect_in(*log, tab);
    QCOMPARE(settings_rect.left(), 15);
    QCOMPARE(settings_rect.top(), 15);
    // The margin on the far side is counted from the last pixel: in a tab 800 wide, a frame whose
    // right() is 784 leaves 799 - 784 = 15.
    QCOMPARE(tab.width() - 1 - settings_rect.right(), 15);
    QCOMPARE(log_rect.left(), 15);
    QCOMPARE(tab.width() - 1 - log_rect.right(), 15);
    QCOMPARE(tab.height() - 1 - log_rect.bottom(), 15);

    // Frame, 10 pixels, the button row, 10 pixels, the log taking the rest.
    const QRect start_rect = rect_in(*tab.start_btn(), tab);
    QCOMPARE(start_rect.top() - settings_rect.bottom() - 1, 10);
    QCOMPARE(log_rect.top() - start_rect.bottom() - 1, 10);
    QCOMPARE(start_rect.left(), 15);
    // The extra height has to go to the log while its bottom margin stays at 15. The layout
    // settles in later events, hence the polling, and log_rect still holds the old height to
    // compare with.
    shown.window().resize(900, 900);
    QTRY_COMPARE(tab.height() - 1 - rect_in(*log, tab).bottom(), 15);
    QVERIFY(rect_in(*log, tab).height() > log_rect.height());
}

void ServerTabTest::settings_frame_holds_the_three_rows() {
    TabWindow shown;
    ServerTab& tab = shown.tab();
    auto* settings = qobject_cast<QGroupBox*>(tab.folder_entry()->parentWidget());
    QCOMPARE(settings->title(), QStringLiteral(" 設定 "));
    expect_font(*settings, 10, true);

    struct Row {
        QString label;
        QWidget* entry;
    };
    const Row rows[] = {{QStringLiteral("共有フォルダ"), tab.folder_entry()},
                        {QStringLiteral("パスワード"), tab.password_entry()},
                        {QStringLiteral("ポート番号"), tab.port_entry()}};
    // A negative value means that no row has been measured yet, which exempts the first row from
    // the spacing check.
    int previous_bottom = -1;
    for (const Row& row : rows) {
        QLabel* label = label_with(*settings, row.label);
        QVERIFY2(label != nullptr, qPrintable(row.label));
        expect_font(*label, 9, true);
        expect_font(*row.entry, 9, false);
        const QRect label_rect = rect_in(*label, *settings);
        const QRect entry_rect = rect_in(*row.entry, *settings);
        // 10 pixels from the frame's left edge (and its 1-pixel border).
        QCOMPARE(label_rect.left(), 1 + 10);
        // The text starts at the label's left edge, and the entry must leave 10 free pixels after
        // it. With the label at 11 and a text 60 wide, the text covers 11 to 70 and the entry may
        // start at 81 at the earliest.
        QVERIFY(entry_rect.left() >
                label_rect.left() + QFontMetrics(label->font()).horizontalAdvance(row.label) + 9);
        // 8 pixels above and below each row.
        QVERIFY(entry_rect.top() >= previous_bottom + 1 + 16 || previous_bottom < 0);
        // The check above adds the lower 8 pixels of one row to the upper 8 of the next. If a row
        // ends at 40, the next entry starts at 57 or later, leaving 41 to 56 free.
        previous_bottom = entry_rect.bottom();
    }

    // Row 1: the folder entry stretches up to 5 pixels before "参照".
    QVERIFY(tab.folder_entry()->text().isEmpty());
    Win98Button* browse = tab.browse_button();
    QCOMPARE(browse->text(), QStringLiteral("参照"));
    QCOMPARE(browse->background(), QStringLiteral("#C0C0C0"));
    // A minimum of eight zeros, not an exact width, because the button adds its own padding around
    // the text.
    QVERIFY(browse->width() >= 8 * zero_width(*browse));
    QCOMPARE(
        rect_in(*browse, *settings).left() - rect_in(*tab.folder_entry(), *settings).right() - 1,
        5);
    // The right edge mirrors the labels on the left: 1 pixel of frame border and 10 of padding.
    QCOMPARE(settings->width() - 1 - rect_in(*browse, *settings).right(), 1 + 10);

    // Row 2: masked password, 10 pixels, the option on.
    QLineEdit* password = tab.password_entry();
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    // Eight characters must give eight stars. The "ä" is one character although it takes two bytes
    // in UTF-8, so a mask counted in bytes would show nine.
    password->setText(QStringLiteral("pässword"));
    QCOMPARE(password->displayText(), QStringLiteral("********"));
    password->clear();
    QCheckBox* use_password = tab.use_password_check();
    QCOMPARE(use_password->text(), QStringLiteral("パスワード使用"));
    QVERIFY(use_password->isChecked());
    expect_font(*use_password, 9, false);
    QCOMPARE(rect_in(*use_password, *settings).left() - rect_in(*password, *settings).right() - 1,
             10);

    // Row 3: a 15-character port entry holding "9999", then the two options.
    QLineEdit* port = tab.port_entry();
    QCOMPARE(port->text(), QStringLiteral("9999"));
    // The entry needs room for 15 zeros plus its border and margins. The upper limit of 17 catches
    // an entry that stretches with the column.
    QVERIFY(port->width() >= 15 * zero_width(*port));
    QVERIFY(port->width() < 17 * zero_width(*port));
    QCheckBox* ipban = tab.use_ipban_check();
    QCheckBox* discovery = tab.use_discovery_check();
    QCOMPARE(ipban->text(), QStringLiteral("IPブロック"));
    QCOMPARE(discovery->text(), QStringLiteral("LAN内自動発見"));
    QVERIFY(ipban->isChecked());
    QVERIFY(discovery->isChecked());
    expect_font(*ipban, 9, false);
    expect_font(*discovery, 9, false);
    // The options are spaced unevenly on purpose of the layout being checked: 10 pixels from the
    // port entry to the first, 20 from the first to the second.
    QCOMPARE(rect_in(*ipban, *settings).left() - rect_in(*port, *settings).right() - 1, 10);
    QCOMPARE(rect_in(*discovery, *settings).left() - rect_in(*ipban, *settings).right() - 1, 20);
    QCOMPARE(test::pixel_at(*ipban, {1, 1}), QColor("#F5F5F5"));
}

void ServerTabTest::address_box_is_yellow_with_the_start_texts() {
    TabWindow shown;
    ServerTab& tab = shown.tab();
    QWidget* box = tab.address_box();
    auto* settings = qobject_cast<QGroupBox*>(tab.folder_entry()->parentWidget());
    QCOMPARE(box->parentWidget(), settings);

    // 10 pixels from the frame's edges, below the port row.
    const QRect box_rect = rect_in(*box, *settings);
    QCOMPARE(box_rect.left(), 1 + 10);
    QCOMPARE(settings->width() - 1 - box_rect.right(), 1 + 10);
    QCOMPARE(settings->height() - 1 - box_rect.bottom(), 1 + 10);
    // The port row keeps its 8 pixels below it and the box adds 10 above itself, so at least 18
    // pixels lie between them.
    QVERIFY(box_rect.top() - rect_in(*tab.port_entry(), *settings).bottom() - 1 >= 8 + 10);

    // A solid 1-pixel border around the yellow.
    QCOMPARE(test::pixel_at(*box, {0, box->height() / 2}), QColor("#000000"));
    // The border is sampled in the middle of the left and bottom edges, and the fill at {3, 3},
    // inside the border but before the padding ends.
    QCOMPARE(test::pixel_at(*box, {box->width() / 2, box->height() - 1}), QColor("#000000"));
    QCOMPARE(test::pixel_at(*box, {3, 3}), QColor("#FFFACD"));

    struct Row {
        QString label;
        QLineEdit* entry;
        QString start_text;
    };
    const Row rows[] = {
        {QStringLiteral("グローバルアドレス:"), tab.external_address_entry(),
         QStringLiteral("(未取得)")},
        {QStringLiteral("ローカルアドレス:"), tab.local_address_entry(),
         QStringLiteral("(未起動)")},
        {QStringLiteral("外部接続アドレス:"), tab.tunnel_address_entry(),
         QStringLiteral("(未起動)")},
    };
    // Each row is checked the same way: a bold navy label on yellow, then a read-only white entry
    // showing its start text.
    for (const Row& row : rows) {
        QLabel* label = label_with(*box, row.label);
        QVERIFY2(label != nullptr, qPrintable(row.label));
        expect_font(*label, 9, true);
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor("#000080"));
        // Taken from the label's last column near its top, so that the sample reads the background
        // and not a letter.
        QCOMPARE(test::pixel_at(*label, {label->width() - 1, 1}), QColor("#FFFACD"));
        // alignment() is a set of flags, so this asks only for the left flag and leaves the
        // vertical alignment open.
        QVERIFY(label->alignment() & Qt::AlignLeft);
        QCOMPARE(rect_in(*label, *box).left(), 1 + 10);
        const int text_end =
            rect_in(*label, *box).left() + QFontMetrics(label->font()).horizontalAdvance(row.label);
        // text_end is the first pixel after the text, so 10 free pixels remain in front of the
        // entry even if the label widget itself is wider than its text.
        QVERIFY(rect_in(*row.entry, *box).left() >= text_end + 10);

        QCOMPARE(row.entry->text(), row.start_text);
        QVERIFY(row.entry->isReadOnly());
        expect_font(*row.entry, 9, false);
        // Sampled near the right end, which the short start text does not reach, so that the pixel
        // is background.
        QCOMPARE(test::pixel_at(*row.entry, {row.entry->width() - 3, row.entry->height() / 2}),
                 QColor("#FFFFFF"));
    }
    // Both entries take the middle column's extra width.
    QVERIFY(tab.external_address_entry()->width() > box->width() / 2);
    // Equal widths show that the three entries share one column, however long their labels are.
    QCOMPARE(tab.local_address_entry()->width(), tab.external_address_entry()->width());
    QCOMPARE(tab.tunnel_address_entry()->width(), tab.external_address_entry()->width());

    // Each copy button beside its own address; the local and the tunnel's
    // wait for one.
    const std::pair<Win98Button*, QLineEdit*> copies[] = {
        {tab.copy_button(), tab.external_address_entry()},
        {tab.copy_local_button(), tab.local_address_entry()},
        {tab.copy_tunnel_button(), tab.tunnel_address_entry()},
    };
    for (const auto& [copy, entry] : copies) {
        QCOMPARE(copy->text(), QStringLiteral("コピー"));
        QCOMPARE(copy->background(), QStringLiteral("#4CAF50"));
        QVERIFY(copy->width() >= 8 * zero_width(*copy));
        QCOMPARE(rect_in(*copy, *box).left() - rect_in(*entry, *box).right() - 1, 5);
        QCOMPARE(box->width() - 1 - rect_in(*copy, *box).right(), 1 + 10);
        // Button and entry may differ in height, so their centres are compared and not their top
        // edges.
        QCOMPARE(rect_in(*copy, *box).center().y(), rect_in(*entry, *box).center().y());
    }
    QVERIFY(test::has_pixel(*tab.copy_button(), QColor("#FFFFFF")));
    // The global copy button is enabled from the start, because pressing it without an address
    // answers with a warning. The other two are disabled until their field holds an address.
    QVERIFY(tab.copy_button()->isEnabled());
    QVERIFY(!tab.copy_local_button()->isEnabled());
    QVERIFY(!tab.copy_tunnel_button()->isEnabled());
}

void ServerTabTest::entries_are_named_by_their_labels() {
    TabWindow shown;
    ServerTab& tab = shown.tab();
    const std::pair<QWidget*, QString> named[] = {
        {tab.folder_entry(), QStringLiteral("共有フォルダ")},
        {tab.password_entry(), QStringLiteral("パスワード")},
        {tab.port_entry(), QStringLiteral("ポート番号")},
        {tab.external_address_entry(), QStringLiteral("グローバルアドレス:")},
        {tab.local_address_entry(), QStringLiteral("ローカルアドレス:")},
        {tab.tunnel_address_entry(), QStringLiteral("外部接続アドレス:")},
    };
    // Asks through the accessibility interface, as a screen reader does. The name must equal the
    // visible label exactly, so the address fields keep the colon that the form fields do not
    // have.
    for (const auto& [entry, label] : named) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(entry);
        QVERIFY(accessible != nullptr);
        QCOMPARE(accessible->text(QAccessible::Name), label);
        QCOMPARE(accessible->role(), QAccessible::EditableText);
    }
}

void ServerTabTest::buttons_and_log_look_and_start_states() {
    TabWindow shown;
    ServerTab& tab = shown.tab();

    Win98Button* start = tab.start_btn();
    Win98Button* stop = tab.stop_btn();
    QCOMPARE(start->text(), QStringLiteral("サーバー開始"));
    QCOMPARE(start->background(), QStringLiteral("#4CAF50"));
    // White on the green button can only come from its text, so finding one such pixel checks the
    // text colour without depending on the shape of the letters.
    QVERIFY(test::has_pixel(*start, QColor("#FFFFFF")));
    QVERIFY(start->isEnabled());
    QCOMPARE(stop->text(), QStringLiteral("サーバー停止"));
    QCOMPARE(stop->background(), QStringLiteral("#F44336"));
    QVERIFY(!stop->isEnabled());
    QCOMPARE(rect_in(*stop, tab).left() - rect_in(*start, tab).right() - 1, 10);
    QCOMPARE(rect_in(*stop, tab).top(), rect_in(*start, tab).top());

    QPlainTextEdit* log = tab.server_log();
    auto* frame = qobject_cast<QGroupBox*>(log->parentWidget());
    QCOMPARE(frame->title(), QStringLiteral(" ログ "));
    expect_font(*frame, 10, true);
    expect_font(*log, 9, false);
    QVERIFY(log->toPlainText().isEmpty());
    // Read-only and passed by Tab, though a click still selects from it.
    QVERIFY(log->isReadOnly());
    QCOMPARE(log->focusPolicy(), Qt::ClickFocus);
    QCOMPARE(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(log->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // The preferred height is fifteen lines plus a border thinner than one more line. With a line
    // spacing of 12 the hint must lie between 180 and 191.
    QVERIFY(log->sizeHint().height() >= 15 * log->fontMetrics().lineSpacing());
    QVERIFY(log->sizeHint().height() < 16 * log->fontMetrics().lineSpacing());
    // 5 pixels inside the frame, black border, black on white.
    const QRect log_rect = rect_in(*log, *frame);
    QCOMPARE(log_rect.left(), 1 + 5);
    QCOMPARE(frame->width() - 1 - log_rect.right(), 1 + 5);
    QCOMPARE(frame->height() - 1 - log_rect.bottom(), 1 + 5);
    QCOMPARE(test::pixel_at(*log, {0, log->height() / 2}), QColor("#000000"));
    QCOMPARE(test::pixel_at(*log, {5, 5}), QColor("#FFFFFF"));
    QCOMPARE(log->palette().color(QPalette::Text), QColor("#000000"));

    // Typing changes nothing, Tab included; the program appends.
    log->setFocus();
    // The tab character is typed last to show that the log does not insert it either.
    QTest::keyClicks(log, QStringLiteral("note\t"));
    QVERIFY(log->toPlainText().isEmpty());
    tab.log_server("[情報] after");
    // Only the end is compared because the time stamp in front varies. The newline belongs to each
    // line that the log appends.
    QVERIFY(log->toPlainText().endsWith(QStringLiteral("] [情報] after\n")));
}

void ServerTabTest::input_errors_stop_before_anything_starts_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("use_password");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("error");

    const QString missing = QStringLiteral("/nonexistent/zok-test/フォルダ");
    const QString here = QStringLiteral("/");
    // Each row also breaks every later check, so the order shows.
    QTest::newRow("empty folder") << QString() << QString() << true << QStringLiteral("abc")
                                  << QStringLiteral("共有フォルダを指定してください");
    // From here on the folder is missing and the port is "abc" as well, so getting the password
    // message proves that the password is checked before the folder's existence and the port.
    QTest::newRow("empty password") << missing << QString() << true << QStringLiteral("abc")
                                    << QStringLiteral("パスワードを入力してください");
    QTest::newRow("missing folder")
        << missing << QStringLiteral("pw") << true << QStringLiteral("abc")
        << QStringLiteral("フォルダが存在しません:\n") + missing;
    // With the option off an empty password is no error, so the check moves on to the folder. The
    // port "0" would be refused too, but later.
    QTest::newRow("missing folder, no password")
        << missing << QString() << false << QStringLiteral("0")
        << QStringLiteral("フォルダが存在しません:\n") + missing;
    // 0 and 65536 lie just outside the range 1 to 65535, and the twenty nines do not fit into 64
    // bits. The last entry is a full-width zero: such digits are accepted, so it is refused for
    // its value. The message quotes the text as it was typed.
    for (const QString& port :
         {QStringLiteral("0"), QStringLiteral("65536"), QStringLiteral("abc"), QString(),
          QStringLiteral("-1"), QStringLiteral("99999999999999999999"), QStringLiteral("9 9"),
          QStringLiteral("80.0"), QStringLiteral("０")}) {
        QTest::addRow("port \"%s\"", qPrintable(port))
            << here << QStringLiteral("pw") << true << port
            << QStringLiteral("無効なポート番号: ") + port;
    }
}

void ServerTabTest::input_errors_stop_before_anything_starts() {
    QFETCH(QString, folder);
    QFETCH(QString, password);
    QFETCH(bool, use_password);
    QFETCH(QString, port);
    QFETCH(QString, error);
    TabWindow shown;
    // Taken before the attempt, so the comparison below shows that a refused start leaves the
    // status bar alone.
    const QString status = shown.status();
    shown.fill(folder, password, port);
    shown.tab().use_password_check()->setChecked(use_password);

    QVERIFY(shown.start() == nullptr);

    // The whole list of calls is compared, so a second dialog for a later mistake in the same row
    // would fail the test.
    const std::vector<test::DialogCall> expected{
        {QStringLiteral("error"), QStringLiteral("エラー"), error}};
    QCOMPARE(shown.dialogs().calls, expected);
    QVERIFY(shown.tab().server_log()->toPlainText().isEmpty());
    QCOMPARE(shown.status(), status);
    QVERIFY(shown.tab().session() == nullptr);
    QVERIFY(shown.tab().start_btn()->isEnabled());
    QVERIFY(!shown.tab().stop_btn()->isEnabled());
    QCOMPARE(shown.tab().external_address_entry()->text(), QStringLiteral("(未取得)"));
}

void ServerTabTest::full_width_port_digits_are_read() {
    test::TempFolder temp;
    // Serving, so that the address stays shown.
    TabWindow shown({.agent = test::fake_agent()});
    const std::uint16_t port = test::free_tcp_and_udp_port();
    // Combines everything the field tolerates: for port 8080 it holds a space, a plus sign, "８０８０"
    // in full-width digits and a trailing space.
    const QString typed =
        QStringLiteral(" +") + full_width(QString::number(port)) + QStringLiteral(" ");
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"), typed);

    const std::shared_ptr<P2PServer> server = shown.start();

    QVERIFY(server != nullptr);
    QVERIFY(shown.dialogs().calls.empty());
    QCOMPARE(server->port, port);
    // The local address shows the number read, in plain decimal.
    QTRY_COMPARE_WITH_TIMEOUT(shown.tab().local_address_entry()->text(),
                              QStringLiteral("127.0.0.1:%1").arg(port), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(shown.log_messages().contains(
                                 QStringLiteral("[起動] P2Pサーバー起動: 0.0.0.0:%1").arg(port)),
                             10000);
}

void ServerTabTest::options_off_are_logged_and_given_to_the_server() {
    struct Case {
        bool use_password;
        bool use_ipban;
        QStringList info;
    };
    // With both options on no extra line is expected. When both are off, the password line comes
    // before the IP block line.
    const Case cases[] = {
        {true, true, {}},
        {false, true, {QStringLiteral("[情報] パスワード認証: 無効")}},
        {true, false, {QStringLiteral("[情報] IPブロック: 無効")}},
        {false,
         false,
         {QStringLiteral("[情報] パスワード認証: 無効"),
          QStringLiteral("[情報] IPブロック: 無効")}},
    };
    test::TempFolder temp;
    for (const Case& c : cases) {
        // A new window for each case starts with an empty log, which is what allows the complete
        // log to be compared at the end.
        TabWindow shown;
        const std::uint16_t port = test::free_tcp_and_udp_port();
        // An empty password is fine while the option is off.
        shown.fill(QString::fromStdString(temp.path().string()),
                   c.use_password ? QStringLiteral("secret") : QString(), QString::number(port));
        shown.tab().use_password_check()->setChecked(c.use_password);
        shown.tab().use_ipban_check()->setChecked(c.use_ipban);
        // Announcing on the LAN would write a "[発見]" line of its own and upset the exact list
        // below.
        shown.tab().use_discovery_check()->setChecked(false);

        const std::shared_ptr<P2PServer> server = shown.start();

        QVERIFY(server != nullptr);
        QCOMPARE(server->use_password, c.use_password);
        QCOMPARE(server->use_ipban, c.use_ipban);
        QCOMPARE(server->folder, temp.path());
        QCOMPARE(server->password, c.use_password ? std::string("secret") : std::string());
        // The default agent cannot be started, so every case ends by itself in the same known
        // state and the log stops growing.
        QTRY_COMPARE_WITH_TIMEOUT(shown.status(), TUNNEL_FAILED, 10000);
        // With no STUN server configured the lookup fails at once. The lines about the options
        // come after the server's own start line and before the tunnel's error.
        const QStringList expected =
            QStringList{
                QStringLiteral("[STUN] 外部アドレスを取得中..."),
                QStringLiteral("[STUN] 警告: 外部アドレス取得失敗"),
                QStringLiteral("[起動] P2Pサーバー起動: 0.0.0.0:%1").arg(port),
            } +
            c.info +
            QStringList{TUNNEL_ERROR, MISSING_AGENT_ADVICE, QStringLiteral("サーバー停止")};
        QTRY_COMPARE_WITH_TIMEOUT(shown.log_messages(), expected, 10000);
    }
}

void ServerTabTest::existing_file_as_folder_is_served_empty() {
    test::TempFolder temp;
    // The form only refuses a path that does not exist, so a plain file passes the check and the
    // server starts with nothing to list.
    const std::filesystem::path file = temp.write("plain.txt", "not a folder");
    TabWindow shown({.agent = test::fake_agent()});
    const std::uint16_t port = test::free_tcp_and_udp_port();
    shown.fill(QString::fromStdString(file.string()), QStringLiteral("secret"),
               QString::number(port));

    QVERIFY(shown.start() != nullptr);
    QVERIFY(shown.dialogs().calls.empty());
    // Only the start of the text is compared, because the public address after it differs from run
    // to run.
    QTRY_VERIFY_WITH_TIMEOUT(shown.status().startsWith(QStringLiteral(" サーバー起動 |")), 20000);

    // The client connects straight to the local port, so the listing shows what the server offers
    // without involving the tunnel.
    P2PClient client("127.0.0.1", port, "secret", true, test::free_tcp_and_udp_port());
    const Json listing = client.get_file_list();
    QVERIFY(listing.is_array());
    QCOMPARE(listing.size(), std::size_t{0});
}

void ServerTabTest::stun_answer_fills_the_global_address_and_copy_copies_it() {
    test::UdpPeer stun = stun_responder();
    test::TempFolder temp;
    TabWindow shown({.stun_servers = {{"127.0.0.1", stun.port()}}, .agent = test::fake_agent()});
    const std::uint16_t port = test::free_tcp_and_udp_port();
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(port));

    QVERIFY(shown.start() != nullptr);

    // Asked from the server's own port, on the session's worker thread.
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    QTRY_COMPARE_WITH_TIMEOUT(shown.tab().external_address_entry()->text(), address, 10000);
    // One answered request is enough, so the lookup must not ask again. The size is checked before
    // the first element is read.
    QCOMPARE(stun.received().size(), std::size_t{1});
    QCOMPARE(stun.received()[0].source.port, port);
    QCOMPARE(shown.tab().external_address_entry()->text(), address);
    QVERIFY(shown.tab().external_address_entry()->isReadOnly());
    // Only the first two lines are compared, since the server's start-up may already have added
    // more on its worker thread.
    QCOMPARE(shown.log_messages().mid(0, 2),
             (QStringList{QStringLiteral("[STUN] 外部アドレスを取得中..."),
                          QStringLiteral("[STUN] 外部: ") + address}));

    // A known text is put on the clipboard first, so that finding the address afterwards proves
    // that the click wrote it.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(shown.tab().copy_button(), Qt::LeftButton);

    QCOMPARE(QGuiApplication::clipboard()->text(), address);
    QCOMPARE(shown.status(), QStringLiteral(" グローバルアドレスをコピーしました"));
    const std::vector<test::DialogCall> expected{
        {QStringLiteral("information"), QStringLiteral("完了"),
         QStringLiteral("グローバルアドレスをコピーしました")}};
    QCOMPARE(shown.dialogs().calls, expected);
}

// Enter in a field starts as the button does; while sharing, the form cannot
// change what it shows, and the local address can be copied.
void ServerTabTest::enter_starts_and_the_form_stays_as_shared_while_serving() {
    test::TempFolder temp;
    TabWindow shown({.agent = test::fake_agent()});
    ServerTab& tab = shown.tab();
    const std::uint16_t port = test::free_tcp_and_udp_port();
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(port));
    // One flag per control, true while the user can change it. Entries are judged by their
    // read-only state and the button and check boxes by being enabled, because the entries become
    // read-only and are not asked to be disabled.
    const auto editable = [&tab] {
        return std::vector<bool>{
            !tab.folder_entry()->isReadOnly(),     !tab.password_entry()->isReadOnly(),
            !tab.port_entry()->isReadOnly(),       tab.browse_button()->isEnabled(),
            tab.use_password_check()->isEnabled(), tab.use_ipban_check()->isEnabled(),
            tab.use_discovery_check()->isEnabled()};
    };
    QCOMPARE(editable(), std::vector<bool>(7, true));

    tab.port_entry()->setFocus();
    QTest::keyClick(tab.port_entry(), Qt::Key_Return);

    // No waiting is needed here: the key press is handled before keyClick() returns, and the
    // session exists and the form is locked by then.
    QVERIFY(tab.session() != nullptr);
    QCOMPARE(editable(), std::vector<bool>(7, false));
    QTest::keyClicks(tab.password_entry(), QStringLiteral("x"));
    QCOMPARE(tab.password_entry()->text(), QStringLiteral("pw"));
    // A second Enter starts nothing more.
    const std::shared_ptr<SharingSession> session = tab.session();
    QTest::keyClick(tab.folder_entry(), Qt::Key_Return);
    // The same pointer means that the running session was kept and not replaced by a second one.
    QCOMPARE(tab.session(), session);

    // The local address appears only once the worker has come far enough, so the button is polled
    // until it is enabled.
    QTRY_VERIFY_WITH_TIMEOUT(tab.copy_local_button()->isEnabled(), 10000);
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(tab.copy_local_button(), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("127.0.0.1:%1").arg(port));
    QCOMPARE(shown.status(), QStringLiteral(" ローカルアドレスをコピーしました"));

    tab.stop_server();
    // Unlocking happens within stop_server() itself, so the form is checked without waiting.
    QCOMPARE(editable(), std::vector<bool>(7, true));
    QVERIFY(!tab.copy_local_button()->isEnabled());
}

void ServerTabTest::copy_without_a_stun_answer_warns_and_leaves_the_clipboard() {
    test::TempFolder temp;
    // A STUN server that never answers, then none: the lookup fails.
    test::UdpPeer silent;
    TabWindow shown({.stun_servers = {{"127.0.0.1", silent.port()}}, .agent = test::fake_agent()});
    // The same warning is expected twice: before any start, and again after a lookup that has
    // failed.
    const std::vector<test::DialogCall> warning{{QStringLiteral("warning"), QStringLiteral("警告"),
                                                 QStringLiteral("STUN情報が取得できていません")}};

    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // Called directly and not by a click, before any session exists, so the tab must cope without
    // one.
    shown.tab().copy_external_address();
    QCOMPARE(shown.dialogs().calls, warning);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(test::free_tcp_and_udp_port()));
    QVERIFY(shown.start() != nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(shown.tab().external_address_entry()->text(),
                              QStringLiteral("(取得失敗)"), 10000);
    // A server that stays silent is asked once and not again.
    QCOMPARE(silent.received().size(), std::size_t{1});
    QCOMPARE(shown.log_messages().mid(0, 2),
             (QStringList{QStringLiteral("[STUN] 外部アドレスを取得中..."),
                          QStringLiteral("[STUN] 警告: 外部アドレス取得失敗")}));

    // The first warning is removed so that the list can again be compared with exactly one call.
    shown.dialogs().calls.clear();
    const QString status = shown.status();
    QTest::mouseClick(shown.tab().copy_button(), Qt::LeftButton);
    QCOMPARE(shown.dialogs().calls, warning);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(shown.status(), status);
}

// A start that cannot serve stops by itself: its port is free again, the
// form editable, and the log and a dialog say what to do.
void ServerTabTest::a_failed_start_stops_and_says_what_to_do() {
    test::UdpPeer stun = stun_responder();
    test::TempFolder temp;
    // No agent is given, so the default one that cannot be started makes the tunnel fail. The STUN
    // server does answer, which means the failed start also has a global address to take back.
    TabWindow shown({.stun_servers = {{"127.0.0.1", stun.port()}}});
    const std::uint16_t port = test::free_tcp_and_udp_port();
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(port));

    // Holding the server beyond its session makes it possible to ask below whether it is still
    // running.
    const std::shared_ptr<P2PServer> server = shown.start();

    QVERIFY(server != nullptr);
    // Checked right after the click, before any event of the worker is handled, so the session
    // still counts as running whatever its outcome.
    QVERIFY(!shown.tab().start_btn()->isEnabled());
    QVERIFY(shown.tab().stop_btn()->isEnabled());
    // Nobody presses stop here. The tab drops the session when the worker's failure reaches the UI
    // thread.
    QTRY_VERIFY_WITH_TIMEOUT(shown.tab().session() == nullptr, 10000);
    QCOMPARE(shown.status(), TUNNEL_FAILED);
    QVERIFY(!server->is_running());
    QVERIFY(shown.tab().start_btn()->isEnabled());
    QVERIFY(!shown.tab().stop_btn()->isEnabled());
    QVERIFY(!shown.tab().port_entry()->isReadOnly());
    // The address fields return to their start texts, so no address stays on show that nobody can
    // reach.
    QCOMPARE(shown.tab().external_address_entry()->text(), QStringLiteral("(未取得)"));
    QCOMPARE(shown.tab().local_address_entry()->text(), QStringLiteral("(未起動)"));
    QCOMPARE(shown.log_messages().mid(shown.log_messages().size() - 3),
             (QStringList{TUNNEL_ERROR, MISSING_AGENT_ADVICE, QStringLiteral("サーバー停止")}));
    const std::vector<test::DialogCall> told{
        {QStringLiteral("error"), QStringLiteral("サーバー起動失敗"),
         MISSING_AGENT_ADVICE.mid(QStringLiteral("[対処] ").size())}};
    QCOMPARE(shown.dialogs().calls, told);
    Socket again = Socket::tcp();
    // Another socket takes the same port, as the user's next attempt would have to.
    again.bind({"0.0.0.0", port});

    // Stopping with nothing running only sets the buttons.
    const int lines = static_cast<int>(shown.log_messages().size());
    shown.tab().stop_server();
    // An unchanged number of lines shows that a stop without a session does not log a second stop
    // line.
    QCOMPARE(static_cast<int>(shown.log_messages().size()), lines);
    QVERIFY(shown.tab().start_btn()->isEnabled());
    QVERIFY(!shown.tab().stop_btn()->isEnabled());
}

void ServerTabTest::blocked_addresses_are_listed_and_can_be_let_in() {
    test::TempFolder temp;
    TabWindow shown({.agent = test::fake_agent()});
    ServerTab& tab = shown.tab();
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(test::free_tcp_and_udp_port()));
    QVERIFY(!tab.unblock_button()->isEnabled());
    const std::shared_ptr<P2PServer> server = shown.start();
    QVERIFY(server != nullptr);

    // Three wrong passwords from an address outside.
    for (int i = 0; i < MAX_FAILED_ATTEMPTS; ++i) {
        test::LoopbackPair pair = test::make_loopback_pair();
        // The request is written before the handler runs. handle_client() works on this very
        // thread, so it must find its input waiting in the socket.
        send_data(pair.client, as_bytes(to_wire_json({{"command", "list"}, {"auth", "wrong"}})));
        server->handle_client(std::move(pair.server), Endpoint{"10.1.2.3", 40000});
    }

    // The box is filled through the event loop after the last refused attempt, so it is polled.
    // One entry is expected, however many attempts there were.
    QTRY_COMPARE_WITH_TIMEOUT(tab.blocked_list()->count(), 1, 5000);
    QCOMPARE(tab.blocked_list()->itemText(0), QStringLiteral("10.1.2.3"));
    QVERIFY(tab.unblock_button()->isEnabled());
    QTest::mouseClick(tab.unblock_button(), Qt::LeftButton);

    // Server and list are both updated within the click, while the log line may come later and is
    // waited for.
    QVERIFY(!server->is_blocked("10.1.2.3"));
    QCOMPARE(tab.blocked_list()->count(), 0);
    QVERIFY(!tab.unblock_button()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(
        shown.log_messages().contains(QStringLiteral("[情報] ブロック解除: 10.1.2.3")), 5000);
}

void ServerTabTest::outcome_failed_when_the_port_is_taken() {
    test::TempFolder temp;
    TabWindow shown;
    const std::uint16_t port = test::free_tcp_and_udp_port();
    // Stays open until the end of the test, so the port is still occupied when the server's worker
    // tries to bind it.
    Socket taken = Socket::tcp();
    taken.bind({"0.0.0.0", port});
    taken.listen(1);
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(port));

    QVERIFY(shown.start() != nullptr);

    QTRY_VERIFY_WITH_TIMEOUT(shown.tab().session() == nullptr, 10000);
    QCOMPARE(shown.status(), FAILED);
    const QString advice =
        QStringLiteral("ポート %1 は使用中です。別のポートを指定してください").arg(port);
    const QStringList messages = shown.log_messages();
    // Guards the index size() - 3 below and prints the whole log if the lines are missing.
    QVERIFY2(messages.size() >= 3, qPrintable(messages.join('\n')));
    // Only the start is compared, because the reason given after it depends on the system.
    QVERIFY(
        messages[messages.size() - 3].startsWith(QStringLiteral("[エラー] サーバー起動失敗: ")));
    QCOMPARE(messages.mid(messages.size() - 2),
             (QStringList{QStringLiteral("[対処] ") + advice, QStringLiteral("サーバー停止")}));
    // The user is told the same advice that the log holds, here without the "[対処] " tag.
    QCOMPARE(shown.dialogs().calls,
             (std::vector<test::DialogCall>{
                 {QStringLiteral("error"), QStringLiteral("サーバー起動失敗"), advice}}));
    QVERIFY(shown.tab().start_btn()->isEnabled());
    QVERIFY(!shown.tab().stop_btn()->isEnabled());
}

void ServerTabTest::outcome_serving_shows_the_public_address() {
    test::TempFolder temp;
    TabWindow shown({.agent = test::fake_agent()});
    const std::uint16_t port = test::free_tcp_and_udp_port();
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(port));
    ServerTab& tab = shown.tab();

    const std::shared_ptr<P2PServer> server = shown.start();

    QVERIFY(server != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(shown.status().startsWith(QStringLiteral(" サーバー起動 |")), 20000);
    QCOMPARE(server->ngrok_host(), std::string("127.0.0.1"));
    // Built from the server's own record, so the status bar, the field and the clipboard are all
    // compared with one source.
    const QString handover =
        QStringLiteral("127.0.0.1:%1").arg(QString::fromStdString(server->ngrok_port()));
    QCOMPARE(shown.status(),
             QStringLiteral(" サーバー起動 | 外部接続アドレス: %1 (お客様へ伝えてください)")
                 .arg(handover));
    // The fake agent runs as a child process while the server is serving. This makes the empty
    // list after the stop meaningful.
    QVERIFY(!test::child_pids().empty());
    QCOMPARE(tab.tunnel_address_entry()->text(), handover);
    QVERIFY(tab.tunnel_address_entry()->isReadOnly());
    QVERIFY(tab.copy_tunnel_button()->isEnabled());

    // Requests push the address out of the status bar, not out of the field.
    P2PClient client("127.0.0.1", port, "pw", true, test::free_tcp_and_udp_port());
    QVERIFY(client.get_file_list().is_array());
    // Each log line also replaces the status text, so once the connection line is in the log the
    // address must have left the status bar.
    QTRY_VERIFY_WITH_TIMEOUT(
        !shown.log_messages().filter(QRegularExpression("^\\[接続\\] ")).isEmpty(), 10000);
    QVERIFY(!shown.status().contains(handover));
    QCOMPARE(tab.tunnel_address_entry()->text(), handover);

    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(tab.copy_tunnel_button(), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), handover);
    QCOMPARE(shown.status(), QStringLiteral(" 外部接続アドレスをコピーしました"));
    const std::vector<test::DialogCall> copied{
        {QStringLiteral("information"), QStringLiteral("完了"),
         QStringLiteral("外部接続アドレスをコピーしました")}};
    QCOMPARE(shown.dialogs().calls, copied);

    shown.tab().stop_server();
    // Checked without waiting: the agent must be gone and collected by the time stop_server()
    // returns.
    QCOMPARE(test::child_pids(), std::vector<pid_t>{});
    QCOMPARE(shown.status(), QStringLiteral(" サーバー停止"));
    QCOMPARE(tab.tunnel_address_entry()->text(), QStringLiteral("(未起動)"));
    QVERIFY(!tab.copy_tunnel_button()->isEnabled());
    // Nothing to copy once it has stopped.
    tab.copy_tunnel_address();
    // The list still holds just the one earlier call, so asking for a copy after the stop opens no
    // dialog.
    QCOMPARE(shown.dialogs().calls, copied);
    QCOMPARE(QGuiApplication::clipboard()->text(), handover);
}

void ServerTabTest::window_lives_through_a_slow_stun_lookup_and_stops_it() {
    test::TempFolder temp;
    // Two servers that never answer: six seconds of lookup unless stopped.
    test::UdpPeer first;
    test::UdpPeer second;
    TabWindow shown({.stun_servers = {{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}},
                     .agent = test::fake_agent()});
    const std::uint16_t port = test::free_tcp_and_udp_port();
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(port));
    ServerTab& tab = shown.tab();
    int ticks = 0;
    // The timer has the window as its parent but lives on the stack. It is declared after the
    // TabWindow and therefore destroyed first, which takes it off the parent's list before the
    // window deletes its children.
    QTimer timer(&shown.window());
    connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(20);

    QVERIFY(shown.start() != nullptr);

    // The click is back while the lookup waits; the window goes on living.
    QCOMPARE(tab.external_address_entry()->text(), QStringLiteral("(未取得)"));
    // From this point on the worker is known to be waiting for the first server's answer.
    QTRY_VERIFY_WITH_TIMEOUT(first.received().size() == 1, 10000);
    const int ticks_at_lookup = ticks;
    // Counts only while the UI thread handles events. More than ten further ticks of 20 ms need
    // about 220 ms, well inside the limit of 2 seconds unless the window is blocked.
    QTRY_VERIFY_WITH_TIMEOUT(ticks > ticks_at_lookup + 10, 2000);
    // The servers are asked one after the other, so the second hears nothing while the first may
    // still answer.
    QVERIFY(second.received().empty());
    QVERIFY(!tab.start_btn()->isEnabled());
    QVERIFY(tab.stop_btn()->isEnabled());
    QCOMPARE(shown.log_messages(), QStringList{QStringLiteral("[STUN] 外部アドレスを取得中...")});
    QCOMPARE(tab.external_address_entry()->text(), QStringLiteral("(未取得)"));

    tab.stop_server();

    // The lookup ended with the stop and let go of the port.
    Socket again = Socket::udp();
    // The lookup uses UDP from the server's own port, so a UDP bind shows whether its socket is
    // closed. It is tried at once because the stop has to wait for that.
    QVERIFY(again.try_bind({"0.0.0.0", port}));
    QVERIFY(tab.start_btn()->isEnabled());
    // Gives anything the stopped worker still had queued the time to arrive, so that a late line
    // or outcome would show in the checks below.
    QTest::qWait(500);
    QCOMPARE(shown.log_messages(), (QStringList{QStringLiteral("[STUN] 外部アドレスを取得中..."),
                                                QStringLiteral("サーバー停止")}));
    // The stop ended the whole lookup and did not merely move it on to the next server.
    QVERIFY(second.received().empty());
    QCOMPARE(tab.external_address_entry()->text(), QStringLiteral("(未取得)"));
    QCOMPARE(tab.local_address_entry()->text(), QStringLiteral("(未起動)"));
    // The start never got as far as launching the agent.
    QCOMPARE(test::child_pids(), std::vector<pid_t>{});
}

void ServerTabTest::lan_announcements_follow_the_option_data() {
    QTest::addColumn<bool>("use_discovery");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

void ServerTabTest::lan_announcements_follow_the_option() {
    QFETCH(bool, use_discovery);
    test::UdpPeer stun = stun_responder();
    // Takes the place of the LAN: its port is handed to the window below, so announcements arrive
    // here and not in the window's own sink.
    test::UdpPeer lan;
    test::TempFolder temp;
    // Serving, since a failed start ends its announcements.
    TabWindow shown({.stun_servers = {{"127.0.0.1", stun.port()}},
                     .agent = test::fake_agent(),
                     .discovery_port = lan.port()});
    const std::uint16_t port = test::free_tcp_and_udp_port();
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(port));
    // Must be set before the click, because the form is locked while a session runs.
    shown.tab().use_discovery_check()->setChecked(use_discovery);

    QVERIFY(shown.start() != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(shown.status().startsWith(QStringLiteral(" サーバー起動 |")), 20000);

    const QString started = QStringLiteral("[発見] LAN内ブロードキャスト開始");
    if (use_discovery) {
        QTRY_VERIFY_WITH_TIMEOUT(!lan.received().empty(), 10000);
        const Bytes data = lan.received()[0].data;
        const Json announcement = parse_wire_json(std::string(data.begin(), data.end()));
        QCOMPARE(announcement["type"].get<std::string>(), std::string("ZOK_ANNOUNCE"));
        QCOMPARE(announcement["port"].get<int>(), int{port});
        QCOMPARE(announcement["external_ip"].get<std::string>(), std::string("127.0.0.1"));
        // Without address translation on loopback, the STUN answer names the port the server asked
        // from, so the external port equals the shared one.
        QCOMPARE(announcement["external_port"].get<int>(), int{port});
        // Announced before the server's own start-up lines.
        const QStringList messages = shown.log_messages();
        QVERIFY(messages.contains(started));
        // indexOf() gives -1 for a missing line, so the comparison also fails if the start-up line
        // is not there.
        QVERIFY(messages.indexOf(started) <
                messages.indexOf(QStringLiteral("[起動] P2Pサーバー起動: 0.0.0.0:%1").arg(port)));
    } else {
        // Silence can only be shown by waiting. The server is already serving at this point, so an
        // announcer would have had its chance to send.
        QTest::qWait(1500);
        QVERIFY(lan.received().empty());
        QVERIFY(!shown.log_messages().contains(started));
    }
}

void ServerTabTest::log_lines_are_stamped_mirrored_and_scrolled() {
    TabWindow shown;
    ServerTab& tab = shown.tab();
    // Anchored at both ends, so the log must hold exactly one line with its stamp and closing
    // newline.
    static const QRegularExpression format(
        QStringLiteral("^\\[(\\d\\d):(\\d\\d):(\\d\\d)\\] \\[情報\\] line 0\n$"));

    const QTime before = QTime::currentTime();
    tab.log_server("[情報] line 0");
    const QTime after = QTime::currentTime();

    // On the UI thread it shows at once.
    const QRegularExpressionMatch match = format.match(tab.server_log()->toPlainText());
    QVERIFY2(match.hasMatch(), qPrintable(tab.server_log()->toPlainText()));
    const QTime stamped(match.captured(1).toInt(), match.captured(2).toInt(),
                        match.captured(3).toInt());
    QVERIFY(stamped.isValid());
    // The stamp has whole seconds only, so the lower limit is cut down to match: a line written at
    // 12:00:05.700 is stamped 12:00:05, which lies before the uncut time. If midnight passes in
    // between, after is less than before and both checks let it through.
    QVERIFY(stamped >= QTime(before.hour(), before.minute(), before.second()) || after < before);
    QVERIFY(stamped <= after || after < before);
    QCOMPARE(shown.status(), QStringLiteral(" [情報] line 0"));

    // Lines wrap, never scroll sideways, and the view follows the end.
    for (int i = 1; i <= 60; ++i) {
        tab.log_server("[情報] line " + std::to_string(i) + " " + std::string(200, 'x'));
    }
    QScrollBar* scroll = tab.server_log()->verticalScrollBar();
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), scroll->maximum());
    QCOMPARE(tab.server_log()->horizontalScrollBar()->maximum(), 0);
    QCOMPARE(shown.log_messages().size(), 61);
    // A line longer than 200 characters shows its first 199 and "…".
    const QString last = QStringLiteral("[情報] line 60 ") + QString(200, QLatin1Char('x'));
    // The tag and number take 13 characters, which with 200 times "x" makes 213. The shortened
    // line keeps 199 of them, 186 being "x", and ends with the ellipsis as its 200th character.
    QCOMPARE(shown.status(), QLatin1Char(' ') + last.left(199) + QChar(0x2026));
    QCOMPARE(shown.log_messages().back(), last.left(199) + QChar(0x2026));
}

void ServerTabTest::log_lines_from_threads_keep_their_order() {
    TabWindow shown;
    const LogCallback sink = shown.tab().log_sink();
    constexpr int LINES = 300;
    std::vector<std::thread> writers;
    for (const char* name : {"A", "B"}) {
        // Each writer gets its own copy of the sink, and name points to a string literal, so
        // nothing it uses depends on the loop variables.
        writers.emplace_back([sink, name] {
            for (int i = 0; i < LINES; ++i) {
                sink(std::string("[接続] ") + name + " " + std::to_string(i));
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Nothing shows before the UI thread gets to it.
    QVERIFY(shown.log_messages().isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(shown.log_messages().size()), 2 * LINES, 10000);
    int next_a = 0;
    int next_b = 0;
    for (const QString& message : shown.log_messages()) {
        const QStringList words = message.split(QLatin1Char(' '));
        QCOMPARE(words.size(), 3);
        // Lines of the two writers may mix freely, but each writer's own numbers must count up
        // without a gap. "[接続] A 17" splits into three words, the second choosing the counter and
        // the third compared with it.
        int& next = words[1] == QStringLiteral("A") ? next_a : next_b;
        QCOMPARE(words[2].toInt(), next);
        ++next;
    }
    // Reaching the full count for both also rules out lines lost at the end.
    QCOMPARE(next_a, LINES);
    QCOMPARE(next_b, LINES);
}

void ServerTabTest::log_lines_after_the_window_has_gone_go_nowhere() {
    auto shown = std::make_unique<TabWindow>();
    // A copy that outlives the tab it came from, which is the situation under test.
    const LogCallback sink = shown->tab().log_sink();
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    // The thread refers to the two counters on this stack frame, so it has to be joined before
    // they go out of scope.
    std::thread writer([sink, &stop, &written] {
        while (!stop) {
            sink("[接続] line " + std::to_string(written++));
        }
    });
    // Waits until lines really arrive, so the window is destroyed in the middle of the flow and
    // with lines probably still queued.
    QTRY_VERIFY(shown->log_messages().size() > 10);

    // Only the application window goes. The TabWindow stays, but its tab and log must not be asked
    // for any more.
    shown->destroy();
    const int after_destroy = written;
    // A thousand further lines show that the writer is neither blocked nor stopped by the missing
    // window.
    QTRY_VERIFY(written > after_destroy + 1000);
    QTest::qWait(50);
    stop = true;
    writer.join();
    // A line from the UI thread itself after the window went.
    sink("[接続] last");
    QCoreApplication::processEvents();
}

// A file name a peer asked for, quoted in a line: it can neither start a
// line of its own nor turn the rest around.
void ServerTabTest::log_lines_show_peer_text_inert() {
    TabWindow shown;
    const LogCallback sink = shown.tab().log_sink();
    std::thread([sink] {
        sink("[エラー] ファイル不明: a\x1b[2J\u202Etxt.exe\r\n[00:00:00] [送信] forged\u2066");
    }).join();

    // Each control character becomes one U+FFFD: the escape, the right-to-left override, the
    // carriage return, the line feed and the final isolate. The "[2J" after the escape stays as
    // plain text.
    const QString message = QStringLiteral(
        "[エラー] ファイル不明: a\uFFFD[2J\uFFFDtxt.exe\uFFFD\uFFFD[00:00:00] [送信] forged\uFFFD");
    // log_messages() splits at newlines, so a single element proves that the forged part did not
    // get a line of its own.
    QTRY_COMPARE(shown.log_messages(), QStringList{message});
    QCOMPARE(shown.status(), QLatin1Char(' ') + message);
}

// A flood of refused callers costs the window a bounded log, quickly.
void ServerTabTest::log_keeps_its_last_lines_below_a_count_of_the_dropped_ones() {
    TabWindow shown;
    ServerTab& tab = shown.tab();
    constexpr int KEPT = 5000;
    // The plain text that goes in, with message() as its counterpart for comparing what comes out.
    const auto line = [](int number) { return "[接続] 拒否 " + std::to_string(number); };
    const auto message = [&line](int number) { return QString::fromStdString(line(number)); };

    for (int number = 0; number < KEPT; ++number) {
        tab.log_server(line(number));
    }
    QStringList messages = shown.log_messages();
    // Numbers 0 to 4999 fill the log exactly, so nothing has been dropped and there is no count
    // line yet.
    QCOMPARE(messages.size(), KEPT);
    QCOMPARE(messages.front(), message(0));

    tab.log_server(line(KEPT));
    messages = shown.log_messages();
    // One line more pushes out number 0. The log then holds the count line and numbers 1 to 5000.
    QCOMPARE(messages.size(), 1 + KEPT);
    QCOMPARE(messages[0], QStringLiteral("[情報] 古いログ1行を省いています"));
    QCOMPARE(messages[1], message(1));
    QCOMPARE(messages.back(), message(KEPT));

    // As a server thread floods it.
    constexpr int ADDED = 40000;
    const LogCallback sink = tab.log_sink();
    std::thread([&sink, &line] {
        // Continues after the number already logged, so 0 to 39999 have been written in the end.
        for (int number = KEPT + 1; number < ADDED; ++number) {
            sink(line(number));
        }
    }).join();
    // The status bar shows the newest line, so the last number appearing there means that the
    // queue has been worked off. The macro's default time limit also bounds how slow this may be.
    QTRY_COMPARE(shown.status(), QLatin1Char(' ') + message(ADDED - 1));
    messages = shown.log_messages();
    QCOMPARE(messages.size(), 1 + KEPT);
    QCOMPARE(messages[0], QStringLiteral("[情報] 古いログ%1行を省いています").arg(ADDED - KEPT));
    QCOMPARE(messages[1], message(ADDED - KEPT));
    QCOMPARE(messages.back(), message(ADDED - 1));
    // One block for the count line, 5000 for the messages and an empty one after the last newline:
    // 5002.
    QCOMPARE(tab.server_log()->document()->blockCount(), 1 + KEPT + 1);
    QScrollBar* scroll = tab.server_log()->verticalScrollBar();
    QCOMPARE(scroll->value(), scroll->maximum());
    // Nothing the log dropped stays behind to be undone.
    QVERIFY(!tab.server_log()->document()->isUndoAvailable());
}

void ServerTabTest::browse_puts_the_chosen_folder_in_the_entry() {
    TabWindow shown;
    shown.tab().folder_entry()->setText(QStringLiteral("/before"));

    // No answer stands for a cancelled dialog, which must leave the folder typed before in place.
    shown.dialogs().folder_answer = std::nullopt;
    QTest::mouseClick(shown.tab().browse_button(), Qt::LeftButton);
    QCOMPARE(shown.tab().folder_entry()->text(), QStringLiteral("/before"));

    shown.dialogs().folder_answer = QStringLiteral("/chosen/フォルダ");
    QTest::mouseClick(shown.tab().browse_button(), Qt::LeftButton);
    QCOMPARE(shown.tab().folder_entry()->text(), QStringLiteral("/chosen/フォルダ"));
    // Two calls show that the cancelled click did open the chooser and did not just do nothing.
    QCOMPARE(shown.dialogs().calls.size(), std::size_t{2});
    QCOMPARE(shown.dialogs().calls[0].kind, QStringLiteral("choose_folder"));
}

}  // namespace zok

// Supplies main() and runs the slots of the class. As the class is declared in a source file, its
// generated meta-object code has to be included here as well.
QTEST_MAIN(zok::ServerTabTest)
#include "server_tab_test.moc"
