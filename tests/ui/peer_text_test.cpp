// Text a peer sends, wherever it meets a widget: shown as the characters it
// is, never as markup, on one line and clipped.
#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/save_name.h"
#include "support/temp_folder.h"
#include "ui/client_fixtures.h"
#include "ui/dialogs.h"
#include "ui/pixels.h"
#include "ui/server_tab_fixture.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

using test::ClientWindow;
using test::DialogCall;
using test::TabWindow;

const QChar ELLIPSIS(0x2026);
// A colour no icon or style of the window uses.
const QColor PROBE_COLOUR(0x12, 0xEF, 0x34);

// A text as a peer sends it, and as the window shows it before clipping.
struct HostileText {
    // Names the test row. The other two are kept apart because separators and encoding differ
    // between them: sent is UTF-8 bytes, shown is what the window makes of them.
    const char* row;
    std::string sent;
    QString shown;
};

// Built once, on first use, and kept until the program ends, so tests may hold references into it.
// The test tables carry an index instead of the text, which keeps the 1 MB string out of them.
const std::vector<HostileText>& hostile_texts() {
    static const std::vector<HostileText> texts = [] {
        // About 1 MB, three bytes a character.
        constexpr int HUGE_CHARACTERS = (1 << 20) / 3;
        // (1 << 20) / 3 is 349525 characters, or 1048575 bytes; with the 3 bytes of the opening
        // tag the text has 1048578.
        std::string huge = "<b>";
        for (int i = 0; i < HUGE_CHARACTERS; ++i) {
            huge += "資";
        }
        // In the separators row each of the five line breaks, U+2028, U+2029, U+0085, CR and LF,
        // turns into one U+FFFD. The length in characters stays the same and nothing is dropped
        // silently.
        return std::vector<HostileText>{
            {"image markup", "<img src=&#47;dev&#47;zero>",
             QStringLiteral("<img src=&#47;dev&#47;zero>")},
            {"bold markup", "<b>x</b>", QStringLiteral("<b>x</b>")},
            {"separators", "a\u2028b\u2029c\u0085d\re\nf",
             QStringLiteral("a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf")},
            {"1 MB", huge, QStringLiteral("<b>") + QString(HUGE_CHARACTERS, QChar(0x8CC7))},
        };
    }();
    return texts;
}

void add_hostile_rows() {
    QTest::addColumn<int>("index");
    // Registers one row per text, so a text added to the list reaches all the tests that use this
    // function.
    for (std::size_t at = 0; at < hostile_texts().size(); ++at) {
        QTest::newRow(hostile_texts()[at].row) << static_cast<int>(at);
    }
}

// What a widget shows of a line that holds peer text: at most 200
// characters, the last of them "…" when the line went on.
QString clipped(const QString& line) {
    // A line of 200 stays whole; one of 201 becomes its first 199 characters and the ellipsis, 200
    // again. What counts as the line differs: the log clips prefix and name together, while a file
    // row clips the name before the size is added.
    return line.size() <= 200 ? line : line.left(199) + ELLIPSIS;
}

// Checked before a hostile text goes anywhere near the status bar: a label
// that read "<img src=&#47;dev&#47;zero>" as markup would make Qt read
// /dev/zero until memory ran out.
bool status_bar_is_plain(const ZOKApp& window) {
    // Callers wrap this in QVERIFY, which leaves the test before the text is sent. Keep that order
    // when adding a test.
    return window.status_label()->textFormat() == Qt::PlainText;
}

// Looks for the same five breaks that the separators row sends. U+2028 and U+2029 matter as much
// as a line feed, since Qt's text layout breaks lines at them too.
bool on_one_line(const QString& text) {
    for (const QChar c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x0085) ||
            c == QChar(0x2028) || c == QChar(0x2029)) {
            return false;
        }
    }
    return true;
}

// Markup that, read as such, shows a picture from `folder` in the probe
// colour: what a widget shows of it tells whether it was read as markup.
QString probe_picture_markup(const std::filesystem::path& folder) {
    const std::filesystem::path picture = folder / "probe.png";
    // An opaque format and a lossless file keep the colour exact, which the search needs because
    // it compares pixels for equality.
    QImage probe(40, 40, QImage::Format_RGB32);
    probe.fill(PROBE_COLOUR);
    probe.save(QString::fromStdString(picture.string()));
    // Slashes are written as character references, as in the first hostile text: /tmp/probe.png
    // becomes &#47;tmp&#47;probe.png. A reader of markup turns them back and finds the file; plain
    // text shows them as they are.
    return QStringLiteral("<img src=%1>")
        .arg(QString::fromStdString(picture.string()).replace(QLatin1Char('/'), "&#47;"));
}

// The one message box shown while it lives, as it was when first seen, and
// answered with `answer`.
class BoxWatcher {
  public:
    // A modal box blocks the code that opened it but runs an event loop of its own, in which this
    // timer still fires. So the watcher has to exist before the box is opened. It looks every 10
    // ms until the box is the active modal widget.
    explicit BoxWatcher(QMessageBox::StandardButton answer) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this, answer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Once a box has been recorded, later ones are left alone, and a test that opened a
            // second one would wait in it.
            if (box == nullptr || seen_) {
                return;
            }
            QStringList buttons;
            for (QAbstractButton* button : box->buttons()) buttons.append(button->text());
            // Sorted so that a comparison does not depend on the order in which the box lists its
            // buttons.
            buttons.sort();
            // Everything is copied before the click, because the click closes the box. The picture
            // check renders the box while it is still open.
            seen_ = Seen{box->textFormat(),
                         box->icon(),
                         box->windowTitle(),
                         box->text(),
                         test::has_pixel(*box, PROBE_COLOUR),
                         buttons};
            // The answer must be one of the box's standard buttons; button() returns null for one
            // it does not have.
            box->button(answer)->click();
        });
        timer_.start();
    }

    // Plain values rather than a pointer to the box, which is gone by the time a test reads them.
    struct Seen {
        Qt::TextFormat format;
        QMessageBox::Icon icon;
        QString title;
        QString text;
        bool shows_picture;
        QStringList buttons;  // sorted
    };
    const std::optional<Seen>& seen() const { return seen_; }

  private:
    // The connection belongs to this timer, so it ends with the watcher and the lambda's captured
    // this is not used afterwards.
    QTimer timer_;
    // Empty until a box has been met, which lets a test tell that no box was shown.
    std::optional<Seen> seen_;
};

}  // namespace

// Each test sends hostile text down one route into the window and compares what the widgets hold
// with the shown and clipped form. The _data slots share one table; the message box test has its
// own, and two tests need none.
class PeerTextTest : public QObject {
    Q_OBJECT

  private slots:
    void server_log_and_status_show_it_on_one_line_data() { add_hostile_rows(); }
    void server_log_and_status_show_it_on_one_line();
    void markup_in_the_status_bar_and_log_loads_nothing();
    void file_rows_and_download_status_show_it_on_one_line_data() { add_hostile_rows(); }
    void file_rows_and_download_status_show_it_on_one_line();
    void peer_rows_show_it_on_one_line_data() { add_hostile_rows(); }
    void peer_rows_show_it_on_one_line();
    void server_error_dialog_shows_it_on_one_line_data() { add_hostile_rows(); }
    void server_error_dialog_shows_it_on_one_line();
    void every_label_takes_its_text_as_plain_text();
    void message_boxes_take_their_text_as_plain_text_data();
    void message_boxes_take_their_text_as_plain_text();
};

// A server thread quotes a name in a line; the whole line is clipped.
void PeerTextTest::server_log_and_status_show_it_on_one_line() {
    QFETCH(int, index);
    const HostileText& text = hostile_texts()[static_cast<std::size_t>(index)];
    TabWindow shown;
    QVERIFY(status_bar_is_plain(shown.window()));
    const LogCallback sink = shown.tab().log_sink();

    // The sink is called from another thread, as a server would do. join() only says that the call
    // has returned; the line may reach the widgets later through the event loop, hence the
    // QTRY_COMPARE below, which keeps that loop running.
    std::thread([&sink, &text] { sink("[エラー] ファイル不明: " + text.sent); }).join();

    const QString message = clipped(QStringLiteral("[エラー] ファイル不明: ") + text.shown);
    QTRY_COMPARE(shown.log_messages(), QStringList{message});
    // The single message accounts for one block and leaves one other. A break that got through
    // inside the message would raise the count.
    QCOMPARE(shown.tab().server_log()->document()->blockCount(), 2);
    // The leading blank is added after clipping, so for the 1 MB text the status is 201 characters
    // long.
    QCOMPARE(shown.status(), QLatin1Char(' ') + message);
    QVERIFY(on_one_line(shown.status()));
}

void PeerTextTest::markup_in_the_status_bar_and_log_loads_nothing() {
    test::TempFolder temp;
    const QString markup = probe_picture_markup(temp.path());
    // A label left to guess reads it as markup and shows the picture.
    QLabel guessing(markup);
    // The label is never shown, so it gets its size by hand; otherwise the picture might lie
    // outside what is rendered. This is the counter-check: without it, a picture that failed to
    // load would let the checks below pass for the wrong reason.
    guessing.resize(guessing.sizeHint());
    QVERIFY(test::has_pixel(guessing, PROBE_COLOUR));
    TabWindow shown;

    // Called on the test's own thread, so the result is compared at once, without waiting.
    shown.tab().log_server("[エラー] ファイル不明: " + markup.toStdString());

    // Compared unclipped, so the temporary folder's path must be short enough for the whole line
    // to stay within 200 characters. Each slash in it counts as five.
    QCOMPARE(shown.status(), QStringLiteral(" [エラー] ファイル不明: ") + markup);
    QVERIFY(!test::has_pixel(*shown.window().status_label(), PROBE_COLOUR));
    QCOMPARE(shown.log_messages(), QStringList{QStringLiteral("[エラー] ファイル不明: ") + markup});
    QVERIFY(!test::has_pixel(*shown.tab().server_log(), PROBE_COLOUR));
}

// A name in a server's listing: its row, the status while it downloads and
// the dialog at the end.
void PeerTextTest::file_rows_and_download_status_show_it_on_one_line() {
    QFETCH(int, index);
    const HostileText& text = hostile_texts()[static_cast<std::size_t>(index)];
    test::ScriptedFiles scripted(test::serve_files(
        Json::array({{{"name", text.sent}, {"size", 1}}}), {{text.sent, "content"}}));
    test::TempFolder save;
    ClientWindow shown;
    QVERIFY(status_bar_is_plain(shown.window));
    shown.fill(QStringLiteral("127.0.0.1"), scripted.port_text(), QString(), false);
    QVERIFY(shown.run(shown.tab.connect_button()));
    QCOMPARE(shown.dialogs->calls.size(), std::size_t{1});
    QCOMPARE(shown.dialogs->calls[0].title, QStringLiteral("接続成功"));
    // Drops the dialog about the connection, so that the one at the end of the download is entry 0
    // again.
    shown.dialogs->calls.clear();

    QCOMPARE(shown.tab.file_listbox()->count(), 1);
    // The listed size of 1 byte rounds to 0.00 MB. The size follows the clipped name, so it stays
    // readable even after the 1 MB name.
    QCOMPARE(shown.tab.file_listbox()->item(0)->text(),
             clipped(text.shown) + QStringLiteral("  (0.00 MB)"));

    const QString save_text = QString::fromStdString(save.path().string());
    shown.tab.save_entry()->setText(save_text);
    shown.tab.file_listbox()->item(0)->setSelected(true);
    std::vector<QString> statuses;
    {
        // The recorder lives just for the download, and its list is copied out before the block
        // ends. A status that is replaced at once is thus checked as well, not just the last one.
        test::StatusRecorder recorder(shown.window.status_label());
        QVERIFY(shown.run(shown.tab.download_button()));
        statuses = recorder.shown();
    }

    int attempts = 0;
    for (const QString& status : statuses) {
        // The message is cut to 300 characters, or a failure would print the whole text.
        QVERIFY2(on_one_line(status), qPrintable(status.left(300)));
        if (status.startsWith(QStringLiteral(" DL中 ("))) {
            ++attempts;
            // Only the name is clipped here, not the whole status. The name stands last, so the
            // check can be made from the end without knowing the counter in the brackets.
            QVERIFY(status.endsWith(QStringLiteral("): ") + clipped(text.shown)));
        }
    }
    // A name with a control character, or beyond the bounds of a name, is
    // refused before it is asked for.
    if (!text.shown.contains(QChar::ReplacementCharacter) && text.sent.size() <= MAX_NAME_BYTES) {
        // The separators row does not get here, since its shown form holds replacement characters;
        // for it, no attempt at all is accepted.
        QVERIFY(attempts >= 1);
    }
    QCOMPARE(shown.dialogs->calls.size(), std::size_t{1});
    const DialogCall& finished = shown.dialogs->calls[0];
    QCOMPARE(finished.title, QStringLiteral("完了"));
    // A failed file is named below the counts, clipped, on a line of its own.
    const QStringList parts = finished.text.split(QStringLiteral("\n\n保存先: ") + save_text);
    // Two parts mean that the save folder is named exactly once. The second part holds whatever
    // follows it and is empty when no file failed.
    QCOMPARE(parts.size(), 2);
    if (!parts[1].isEmpty()) {
        QVERIFY(parts[1].startsWith(QStringLiteral("\n\n") + clipped(text.shown) +
                                    QStringLiteral(": ")));
        // Both line feeds are the ones in front of the name, so neither the name nor the reason
        // after it may bring in another.
        QCOMPARE(parts[1].count(QLatin1Char('\n')), 2);
    }
}

void PeerTextTest::peer_rows_show_it_on_one_line() {
    QFETCH(int, index);
    const HostileText& text = hostile_texts()[static_cast<std::size_t>(index)];
    ClientWindow shown;
    QVERIFY(status_bar_is_plain(shown.window));

    // The peer is reported from a second thread, as in the log test, so the row is waited for
    // below.
    std::thread([&shown, &text] {
        shown.tab.on_peer_found("192.0.2.1", 9999, text.sent, 40001);
    }).join();

    QTRY_COMPARE(shown.tab.peer_listbox()->count(), 1);
    const QString row = shown.tab.peer_listbox()->item(0)->text();
    QVERIFY(row.size() <= 200);
    QVERIFY(on_one_line(row));
    // The row holds more than the name and is clipped as a whole, so a long name can be cut
    // earlier than it would be alone. Its first 100 characters must survive in either case.
    QVERIFY2(row.contains(clipped(text.shown).left(100)), qPrintable(row));
    QVERIFY(on_one_line(shown.status()));
}

// The server's own message, quoted in the connection error.
void PeerTextTest::server_error_dialog_shows_it_on_one_line() {
    QFETCH(int, index);
    const HostileText& text = hostile_texts()[static_cast<std::size_t>(index)];
    // Answers with the error whatever the request was, so connecting fails on the peer's own
    // message.
    test::ScriptedFiles scripted([&text](Socket& connection, const Json&) {
        test::send_json(connection, {{"status", "error"}, {"message", text.sent}});
    });
    ClientWindow shown;
    QVERIFY(status_bar_is_plain(shown.window));
    shown.fill(QStringLiteral("127.0.0.1"), scripted.port_text(), QString(), false);

    QVERIFY(shown.run(shown.tab.connect_button()));

    const QString server = QStringLiteral("127.0.0.1:") + scripted.port_text();
    // The whole list is compared, so a second dialog would fail the test too. The three line feeds
    // belong to the dialog's own layout; the message is clipped by itself before it is put in.
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{{QStringLiteral("error"), QStringLiteral("接続エラー"),
                                       QStringLiteral("サーバー: %1\n\nエラー: Exception\n%2")
                                           .arg(server, clipped(text.shown))}}));
    // The status names the failure without quoting the peer.
    QCOMPARE(shown.status(), QStringLiteral(" 接続失敗"));
}

void PeerTextTest::every_label_takes_its_text_as_plain_text() {
    ClientWindow shown;
    const QList<QLabel*> labels = shown.window.findChildren<QLabel*>();
    // An empty list would pass the loop without checking anything. The search goes through all
    // levels of children, but sees just the labels that exist once the window is built.
    QVERIFY(labels.size() > 10);
    for (const QLabel* label : labels) {
        QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->text()));
    }
}

void PeerTextTest::message_boxes_take_their_text_as_plain_text_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("answered");
    QTest::addColumn<QStringList>("buttons");
    // The lists are written in sorted order, as the watcher delivers them: by code point, hiragana
    // comes before katakana.
    const QStringList ok{QStringLiteral("OK")};
    const QStringList yes_no{QStringLiteral("いいえ"), QStringLiteral("はい")};
    const QStringList yes_no_cancel{QStringLiteral("いいえ"), QStringLiteral("はい"),
                                    QStringLiteral("キャンセル")};
    // Enumerators travel as int, to match the columns. An empty answered marks the kinds that
    // return nothing, for which the test's result stays empty.
    const auto row = [](const char* name, const char* kind, QMessageBox::Icon icon,
                        QMessageBox::StandardButton answer, const char* answered,
                        const QStringList& buttons) {
        QTest::newRow(name) << QString::fromUtf8(kind) << static_cast<int>(icon)
                            << static_cast<int>(answer) << QString::fromUtf8(answered) << buttons;
    };
    row("information", "information", QMessageBox::Information, QMessageBox::Ok, "", ok);
    row("information with an action", "information_with_action", QMessageBox::Information,
        QMessageBox::Ok, "", QStringList{QStringLiteral("OK"), QStringLiteral("保存先を開く")});
    row("warning", "warning", QMessageBox::Warning, QMessageBox::Ok, "", ok);
    row("error", "error", QMessageBox::Critical, QMessageBox::Ok, "", ok);
    row("yes", "ask_yes_no", QMessageBox::Question, QMessageBox::Yes, "yes", yes_no);
    row("no", "ask_yes_no", QMessageBox::Question, QMessageBox::No, "no", yes_no);
    row("yes of three", "ask_yes_no_cancel", QMessageBox::Question, QMessageBox::Yes, "yes",
        yes_no_cancel);
    row("no of three", "ask_yes_no_cancel", QMessageBox::Question, QMessageBox::No, "no",
        yes_no_cancel);
    row("cancel", "ask_yes_no_cancel", QMessageBox::Question, QMessageBox::Cancel, "cancel",
        yes_no_cancel);
}

// The system's dialogs, shown for real and answered.
void PeerTextTest::message_boxes_take_their_text_as_plain_text() {
    QFETCH(QString, kind);
    QFETCH(int, icon);
    QFETCH(int, answer);
    QFETCH(QString, answered);
    QFETCH(QStringList, buttons);
    test::TempFolder temp;
    const QString text = QStringLiteral("エラー: ") + probe_picture_markup(temp.path()) +
                         QStringLiteral("\n<b>x</b>");
    // A box left to guess reads it as markup and shows the picture.
    {
        // This watcher's block ends before the next one is made, so two timers never look for
        // boxes at the same time. The static call returns once the watcher has clicked OK.
        BoxWatcher watcher(QMessageBox::Ok);
        QMessageBox::information(nullptr, QStringLiteral("title"), text);
        QVERIFY(watcher.seen());
        QVERIFY(watcher.seen()->shows_picture);
    }
    QWidget parent;
    QtDialogs dialogs(&parent);
    BoxWatcher watcher(static_cast<QMessageBox::StandardButton>(answer));

    QString result;
    const QString title = QStringLiteral("<i>題</i>");
    if (kind == QStringLiteral("information")) {
        dialogs.information(title, text);
    } else if (kind == QStringLiteral("information_with_action")) {
        bool ran = false;
        // OK is clicked, not the action's button, so the action must not run. The captured flag
        // outlives the call, which returns only after the box is closed.
        dialogs.information(title, text, {QStringLiteral("保存先を開く"), [&ran] { ran = true; }});
        QVERIFY(!ran);
    } else if (kind == QStringLiteral("warning")) {
        dialogs.warning(title, text);
    } else if (kind == QStringLiteral("error")) {
        dialogs.error(title, text);
    } else if (kind == QStringLiteral("ask_yes_no")) {
        result = dialogs.ask_yes_no(title, text) ? QStringLiteral("yes") : QStringLiteral("no");
    } else {
        // Reached by whatever kind has no branch above, so a new kind in the table needs its own
        // branch.
        switch (dialogs.ask_yes_no_cancel(title, text)) {
            case Dialogs::Choice::yes:
                result = QStringLiteral("yes");
                break;
            case Dialogs::Choice::no:
                result = QStringLiteral("no");
                break;
            case Dialogs::Choice::cancel:
                result = QStringLiteral("cancel");
                break;
        }
    }

    // Has to come first: the checks after it reach into the optional.
    QVERIFY(watcher.seen());
    QCOMPARE(watcher.seen()->format, Qt::PlainText);
    QCOMPARE(static_cast<int>(watcher.seen()->icon), icon);
    QCOMPARE(watcher.seen()->title, title);
    // The box keeps its text whole, line feed included. Putting peer text on one line and clipping
    // it is expected before the text is handed over.
    QCOMPARE(watcher.seen()->text, text);
    QVERIFY(!watcher.seen()->shows_picture);
    QCOMPARE(watcher.seen()->buttons, buttons);
    QCOMPARE(result, answered);
}

}  // namespace zok

QTEST_MAIN(zok::PeerTextTest)
#include "peer_text_test.moc"
