// The client tab's two download commands.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/test_data.h"
#include "protocol/digest.h"
#include "protocol/frame.h"
#include "ui/client_fixtures.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

using test::ClientWindow;
using test::DialogCall;
using Tree = std::map<std::string, std::string>;

// QString::fromStdString reads the bytes as UTF-8. The tests use this one conversion for the
// folder they type and for the folder they expect in a dialog, so the two compare equal as exact
// text.
QString text_of(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// The closing report of the chosen-files command, as kind, title and text. The save path is filled
// in last, so a percent sign followed by a digit inside the path is not taken for a marker by a
// later arg call.
DialogCall done_dialog(int successes, int failures, const QString& save) {
    return {
        QStringLiteral("information"), QStringLiteral("完了"),
        QStringLiteral("成功: %1\n失敗: %2\n\n保存先: %3").arg(successes).arg(failures).arg(save)};
}

// The report of the all-files command. It differs from done_dialog by its first line, so a test
// that compares the text also shows which command wrote it.
DialogCall all_done_dialog(int successes, int failures, const QString& save) {
    return {QStringLiteral("information"), QStringLiteral("完了"),
            QStringLiteral("全ファイルDL完了\n\n成功: %1\n失敗: %2\n\n保存先: %3")
                .arg(successes)
                .arg(failures)
                .arg(save)};
}

// A closing dialog with the failed files' lines below its counts.
DialogCall with_failed(DialogCall dialog, const QStringList& lines) {
    // The blank line separates the save path from the list. The dialog came in by value, so
    // appending changes this copy and not the caller's.
    dialog.text += QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
    return dialog;
}

// The three counts together make up the batch: with one of two files saved and the other cut off,
// they are 1, 0 and 1.
DialogCall cancelled_dialog(int successes, int failures, int unprocessed, const QString& save) {
    return {
        QStringLiteral("information"), QStringLiteral("中止"),
        QStringLiteral("ダウンロードを中止しました\n\n成功: %1\n失敗: %2\n未処理: %3\n\n保存先: %4")
            .arg(successes)
            .arg(failures)
            .arg(unprocessed)
            .arg(save)};
}

// The question before a batch with guarded files: `lines` as listed, of
// `count` such files.
DialogCall guarded_dialog(std::size_t count, const QStringList& lines) {
    // The count is separate from the lines because the list is cut at ten: eleven guarded files
    // give the count 11, ten file lines and a last line saying that one more exists.
    return {QStringLiteral("ask_yes_no_cancel"), QStringLiteral("確認"),
            QStringLiteral("既にあるファイルを上書きするか、隠しファイルとして保存されるファイルが"
                           "%1個あります:\n\n%2\n\n"
                           "はい: 上書き・作成する\nいいえ: これらを飛ばす\n"
                           "キャンセル: ダウンロードしない")
                .arg(count)
                .arg(lines.join(QLatin1Char('\n')))};
}

// The question before a save folder typed by hand that is not there.
DialogCall create_question(const QString& folder) {
    // The folder appears in full as typed, so a path of several new levels is asked about once and
    // not level by level.
    return {QStringLiteral("ask_yes_no"), QStringLiteral("確認"),
            QStringLiteral("保存先のフォルダがありません。作成しますか?\n\n%1").arg(folder)};
}

// The all-files command asks this before its question about guarded files. The count is the length
// of the whole listing, guarded files included.
DialogCall confirm_dialog(int count, const QString& save) {
    return {QStringLiteral("ask_yes_no"), QStringLiteral("確認"),
            QStringLiteral("%1個全てDL?\n\n%2").arg(count).arg(save)};
}

// A window connected to the server on `port`, its dialogs forgotten since.
void connect_window(ClientWindow& shown, const QString& port, const QString& password = {},
                    bool use_password = false) {
    // QVERIFY and QCOMPARE return from the function they stand in. A failed check here is recorded
    // and ends this helper, while the calling test goes on with its next line.
    shown.fill(QStringLiteral("127.0.0.1"), port, password, use_password);
    QVERIFY(shown.run(shown.tab.connect_button()));
    // Exactly one dialog is expected, so a test that has already caused others must clear the list
    // before it connects.
    QCOMPARE(shown.dialogs->calls.size(), std::size_t{1});
    QCOMPARE(shown.dialogs->calls[0].title, QStringLiteral("接続成功"));
    // With the success message gone, a test can compare the whole list with its own dialogs, and
    // index 0 is the first one its command caused.
    shown.dialogs->calls.clear();
}

// The size is what the listing claims and need not match the content served. Most tests leave it
// at 1 and still save longer files, so a download does not depend on the two agreeing.
Json listing_of(const std::vector<std::string>& names, std::size_t size = 1) {
    Json files = Json::array();
    for (const std::string& name : names) files.push_back({{"name", name}, {"size", size}});
    return files;
}

// Takes a copy, so the caller's order stays as it was. It serves for comparing requests whose
// order is not settled, as several files can be under way at once.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Qt Test runs the private slots one by one as tests. Each test builds its own server, folders and
// window, so nothing carries over from one to the next.
class ClientDownloadTest : public QObject {
    Q_OBJECT

  private slots:
    void chosen_file_in_a_subfolder_lands_flat();
    void all_files_recreate_their_folders();
    void commands_are_refused_while_a_download_runs();
    void window_keeps_running_while_files_arrive();
    void cancel_and_close_end_a_download_at_once();
    void download_checks_its_inputs();
    void download_all_checks_its_inputs();
    void download_all_with_a_port_not_a_number_asks_then_stops();
    void failing_file_counts_once_and_the_next_is_tried();
    void failed_names_are_listed_up_to_ten();
    void names_that_leave_the_save_folder_count_as_failed();
    void save_path_that_is_a_file_fails_every_file();
    void links_in_the_save_folder_are_never_followed();
    void names_are_shown_inert_and_asked_for_exactly();
    // Qt Test pairs this slot with the test of the same name without the _data ending and runs
    // that test once per row. Renaming one of them means renaming the other.
    void guarded_files_wait_for_the_users_say_data();
    void guarded_files_wait_for_the_users_say();
    void existing_file_survives_a_failed_download();
};

// The chosen-files command saves under the last part of a name, directly in the save folder:
// sub/deeper/b.bin becomes b.bin and no folder is made for it.
void ClientDownloadTest::chosen_file_in_a_subfolder_lands_flat() {
    test::ServedFolder served("secret", true);
    served.write("a.txt", "hello");
    served.write("sub/deeper/b.bin", std::string(300000, 'b'));
    served.write("c.txt", "not chosen");
    test::TempFolder save;
    // An older file under the flat name makes the command ask before overwriting. The question
    // must say b.bin, the name on disk, and not the longer name the server lists.
    save.write("b.bin", "an older b");
    ClientWindow shown;
    connect_window(shown, served.port_text(), QStringLiteral("secret"), true);
    shown.tab.save_entry()->setText(text_of(save.path()));
    shown.select_files({"sub/deeper/b.bin", "a.txt"});

    std::vector<QString> shown_texts;
    {
        // The block limits the recorder to this one command, so the texts copied out at its end do
        // not include those from connecting.
        test::StatusRecorder recorder(shown.window.status_label());
        QVERIFY(shown.run(shown.tab.download_button()));
        shown_texts = recorder.shown();
    }

    // Comparing the whole folder also shows that the old b.bin was replaced in full and that
    // c.txt, listed but not selected, was not fetched.
    QCOMPARE(test::tree_of(save.path()),
             (Tree{{"a.txt", "hello"}, {"b.bin", std::string(300000, 'b')}}));
    QCOMPARE(shown.status(), QStringLiteral(" 完了: 2成功 0失敗"));
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{guarded_dialog(1, {QStringLiteral("b.bin (上書き)")}),
                                      done_dialog(2, 0, text_of(save.path()))}));
    // In row order, each text on screen before its attempt.
    const std::vector<std::string> names = shown.listed_names();
    // Both names are in the listing, so neither search ends at end(), and the smaller iterator is
    // the earlier row. The expected texts follow whichever order the window shows.
    const bool a_first = std::find(names.begin(), names.end(), "a.txt") <
                         std::find(names.begin(), names.end(), "sub/deeper/b.bin");
    // The 1/3 counts attempts at one file and not files in the batch, so the second file starts at
    // 1/3 as well.
    const QString a = QStringLiteral(" DL中 (1/3): a.txt");
    const QString b = QStringLiteral(" DL中 (1/3): sub/deeper/b.bin");
    const QString done = QStringLiteral(" 完了: 2成功 0失敗");
    QCOMPARE(shown_texts,
             (a_first ? std::vector<QString>{a, b, done} : std::vector<QString>{b, a, done}));
}

// The all-files command keeps the folders of the listed names. The served set covers a nested
// folder, names outside ASCII and an empty file, which must still be created.
void ClientDownloadTest::all_files_recreate_their_folders() {
    test::ServedFolder served("secret", true);
    served.write("a.txt", "hello");
    served.write("sub/deeper/b.bin", std::string(300000, 'b'));
    served.write("資料/メモ.txt", "メモ");
    served.write("empty.txt", "");
    test::TempFolder save;
    ClientWindow shown;
    connect_window(shown, served.port_text(), QStringLiteral("secret"), true);
    shown.tab.save_entry()->setText(text_of(save.path()));

    std::vector<QString> shown_texts;
    {
        test::StatusRecorder recorder(shown.window.status_label());
        QVERIFY(shown.run(shown.tab.download_all_button()));
        shown_texts = recorder.shown();
    }

    // Both trees are read by the same function, so names and contents are compared in one step,
    // whatever the files are.
    QCOMPARE(test::tree_of(save.path()), test::tree_of(served.folder()));
    QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: 4成功 0失敗"));
    const QString folder = text_of(save.path());
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{confirm_dialog(4, folder), all_done_dialog(4, 0, folder)}));
    // The closing dialog offers to open the folder.
    QCOMPARE(shown.dialogs->actions.back().label, QStringLiteral("保存先を開く"));
    std::vector<QString> expected;
    const std::vector<std::string> names = shown.listed_names();
    // The number in brackets is the file's place in the listing counted from 1, so row 0 of four
    // rows gives 1/4. Unlike the chosen-files text, it says nothing of attempts.
    for (std::size_t i = 0; i < names.size(); ++i) {
        expected.push_back(
            QStringLiteral(" [%1/4] %2").arg(i + 1).arg(QString::fromStdString(names[i])));
    }
    expected.push_back(QStringLiteral(" 全DL完了: 4成功 0失敗"));
    QCOMPARE(shown_texts, expected);

    // Answering no fetches nothing.
    shown.dialogs->calls.clear();
    shown.dialogs->yes_no_answer = false;
    // With the folder removed, a download that ran in spite of the answer would bring it back. The
    // other files are still there, yet the list of dialogs holds no overwrite question: a no to
    // the first question ends the command before that.
    std::filesystem::remove_all(save.path() / "sub");
    QVERIFY(shown.run(shown.tab.download_all_button()));
    QCOMPARE(shown.dialogs->calls, (std::vector<DialogCall>{confirm_dialog(4, folder)}));
    QVERIFY(!std::filesystem::exists(save.path() / "sub"));
    // The text is still the one from the earlier run, since a declined command leaves the status
    // alone.
    QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: 4成功 0失敗"));
}

// While a job runs, clicks on connect and on both download buttons must start nothing and show
// nothing. The same window is used for both rounds, so the second round also shows that it accepts
// commands again afterwards.
void ClientDownloadTest::commands_are_refused_while_a_download_runs() {
    test::ScriptedFiles scripted(
        test::serve_files(listing_of({"a.txt", "b.txt"}), {{"a.txt", "a"}, {"b.txt", "b"}}));
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    shown.select_files({"a.txt", "b.txt"});

    for (Win98Button* first : {shown.tab.download_button(), shown.tab.download_all_button()}) {
        // A fresh folder for each round means that no file exists yet, which keeps the overwrite
        // question out of the dialog count.
        test::TempFolder save;
        shown.tab.save_entry()->setText(text_of(save.path()));
        // Connecting has already made requests, and so has the round before, so the check below
        // works on the difference.
        const std::size_t requests = scripted.requests().size();
        // A plain click returns while the job is still running, which leaves the test free to
        // press the other buttons. The window must already count as busy at this point, before the
        // event loop has turned again.
        first->click();
        QVERIFY(shown.tab.busy());
        QVERIFY(shown.tab.cancel_button()->isEnabled());
        shown.tab.connect_button()->click();
        shown.tab.download_button()->click();
        shown.tab.download_all_button()->click();
        // The macro keeps the event loop turning while it waits, which the job needs in order to
        // report its end to the window.
        QTRY_VERIFY_WITH_TIMEOUT(!shown.tab.busy(), 30000);
        QVERIFY(!shown.tab.cancel_button()->isEnabled());
        // Only the running job's two downloads reached the server, and only
        // its dialogs were shown.
        QCOMPARE(scripted.requests().size(), requests + 2);
        QCOMPARE(shown.dialogs->calls.back().title, QStringLiteral("完了"));
        // The chosen-files command shows its report alone. The all-files command asks its question
        // first, which makes two.
        QCOMPARE(shown.dialogs->calls.size(), first == shown.tab.download_button() ? 1u : 2u);
        shown.dialogs->calls.clear();
    }
}

// The downloads must not block the thread that draws the window. Two timers on that thread measure
// this: one counts how often it gets to run, the other samples the progress bar and its label.
void ClientDownloadTest::window_keeps_running_while_files_arrive() {
    // Each file arrives in slices, slowly enough to be watched.
    const std::string big(4 * 1024 * 1024, 'x');
    // Answers each request by its command: the listing names two files of 4 MiB, and whatever else
    // is asked gets the slow body below.
    test::ScriptedFiles scripted([&big](Socket& connection, const Json& request) {
        if (request["command"] == "list") {
            test::send_json(
                connection,
                {{"status", "success"}, {"files", listing_of({"one.bin", "two.bin"}, big.size())}});
            return;
        }
        test::send_json(connection, {{"status", "success"}, {"size", big.size()}});
        // The header announces the whole 4 MiB as one frame and goes out by itself, so the body
        // can follow in pieces with pauses between them.
        const auto header = encode_frame_header(static_cast<std::uint32_t>(big.size()));
        connection.send_all(header);
        // Eight slices of 512 KiB with 100 ms after each make one file take at least 0.8 seconds
        // to send.
        const std::size_t slice = big.size() / 8;
        for (std::size_t sent = 0; sent < big.size(); sent += slice) {
            connection.send_all(as_bytes(std::string_view(big).substr(sent, slice)));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    test::TempFolder save;
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    shown.tab.save_entry()->setText(text_of(save.path()));
    int ticks = 0;
    QTimer ticking;
    // A timer fires when its thread returns to the event loop. If the window's thread waited on
    // the network, the count would stand still.
    QObject::connect(&ticking, &QTimer::timeout, [&ticks] { ++ticks; });
    ticking.start(20);
    std::vector<int> values;
    std::vector<QString> labels;
    QTimer watching;
    QObject::connect(&watching, &QTimer::timeout, [&] {
        // Readings count only during the job and with a maximum above 0, since Qt shows a bar with
        // no range as a busy indicator. This also keeps the reset to 0 after the job out of the
        // values, which must be in rising order.
        if (shown.tab.busy() && shown.tab.progress_bar()->maximum() > 0) {
            values.push_back(shown.tab.progress_bar()->value());
        }
        // Stores a text only when it differs from the last one, so the list holds the changes and
        // not one copy per turn of the event loop.
        if (labels.empty() || labels.back() != shown.tab.progress_label()->text()) {
            labels.push_back(shown.tab.progress_label()->text());
        }
    });
    // An interval of 0 fires each time the event loop has dealt with its waiting events, which
    // samples as often as the window can change.
    watching.start(0);
    QElapsedTimer clock;
    clock.start();

    QVERIFY(shown.run(shown.tab.download_all_button()));

    // About 1.6 seconds of downloads: the timer went on firing throughout.
    QVERIFY(clock.elapsed() >= 1000);
    // An unhindered timer would fire about once per 20 ms, and a quarter of that is enough here,
    // which leaves room for a slow machine. For 1600 ms that means 80 expected and 20 required.
    QVERIFY2(ticks >= clock.elapsed() / 20 / 4, qPrintable(QString::number(ticks)));
    QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: 2成功 0失敗"));
    QCOMPARE(test::tree_of(save.path()), (Tree{{"one.bin", big}, {"two.bin", big}}));
    // The bar rose over the whole batch, and the line beside it said where
    // the batch stood.
    QVERIFY(std::count_if(values.begin(), values.end(), [](int v) { return v > 0 && v < 1000; }) >
            2);
    // Equal neighbours are allowed but no step back. The bar must therefore cover the batch as a
    // whole: one that began again at the second file would fail.
    QVERIFY(std::is_sorted(values.begin(), values.end()));
    // Files done out of two, then the speed with one decimal, then the time left, or dashes in its
    // place. The anchors make the whole label match, so the listing's summary line is passed over.
    static const QRegularExpression line(
        QStringLiteral("^([01])/2  \\d+\\.\\d MB/s  残り (\\d+:\\d\\d|-:--)$"));
    QStringList positions;
    for (const QString& label : labels) {
        const QRegularExpressionMatch match = line.match(label);
        // Each position is kept the first time it is seen, so the result is the order in which
        // they appeared: 0 files done, then 1.
        if (match.hasMatch() && !positions.contains(match.captured(1))) {
            positions << match.captured(1);
        }
    }
    QCOMPARE(positions, (QStringList{QStringLiteral("0"), QStringLiteral("1")}));
    // Back to what the listing holds.
    QCOMPARE(shown.tab.progress_label()->text(), QStringLiteral("2件  合計 8.0 MB"));
    QCOMPARE(shown.tab.progress_bar()->value(), 0);
}

// Ending a job must not wait for the server. The server here stays silent in the middle of a file,
// and both ways of stopping, the cancel button and closing the window, are tried with both
// commands.
void ClientDownloadTest::cancel_and_close_end_a_download_at_once() {
    // Promises 8 MiB, sends 1 and waits for the client to go.
    test::ScriptedFiles stalling([](Socket& connection, const Json& request) {
        if (request["command"] == "list") {
            test::send_json(connection,
                            {{"status", "success"}, {"files", listing_of({"a.bin", "b.bin"})}});
            return;
        }
        // The first file is answered in full at once, so each case has one finished file to keep
        // and one unfinished file to drop.
        if (request["filename"] == "a.bin") {
            test::send_json(connection, {{"status", "success"}, {"size", 1}});
            send_data(connection, as_bytes(std::string_view("a")));
            return;
        }
        test::send_json(connection, {{"status", "success"}, {"size", 8 << 20}});
        connection.send_all(encode_frame_header(8u << 20));
        // Two parts, so that the second is reported.
        connection.send_all(as_bytes(std::string(1 << 20, 'b')));
        // The pause keeps the second part apart from the first, so it reaches the client as a
        // later step of progress. By then about 1.06 of the promised 8 MiB have been sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        connection.send_all(as_bytes(std::string(1 << 16, 'b')));
        std::uint8_t byte = 0;
        // Waits with the connection open. Returning instead would end the connection, and the
        // client would see a failed download where the test needs one still under way.
        connection.receive_some({&byte, 1});
    });
    struct Case {
        const char* what;
        bool all;
        bool close;
    };
    const Case cases[] = {
        {"cancel, chosen files", false, false},
        {"cancel, all files", true, false},
        {"close, chosen files", false, true},
        {"close, all files", true, true},
    };
    for (const Case& c : cases) {
        test::TempFolder save;
        // A new window for each case, since two of the cases close theirs.
        ClientWindow shown;
        connect_window(shown, stalling.port_text());
        shown.tab.save_entry()->setText(text_of(save.path()));
        shown.select_files({"a.bin", "b.bin"});
        (c.all ? shown.tab.download_all_button() : shown.tab.download_button())->click();
        // Under way: the first file saved, the second one's bytes coming.
        QTRY_VERIFY_WITH_TIMEOUT(shown.tab.progress_bar()->maximum() > 0 &&
                                     shown.tab.progress_bar()->value() > 0 &&
                                     shown.tab.progress_label()->text().startsWith("1/2"),
                                 20000);
        // The two entries are a.bin and the unfinished file for b.bin. Unfinished data thus lies
        // in the save folder during the download, which gives the check at the end of the loop
        // something to find if it were left behind.
        QVERIFY2(test::folder_entries(save.path()).size() == 2, c.what);
        // The status and the number of dialogs are taken before closing, so that later changes can
        // be told from what the download had already shown.
        const QString status = shown.status();
        const std::size_t dialogs = shown.dialogs->calls.size();

        QElapsedTimer clock;
        clock.start();
        if (c.close) {
            // Asked first: no keeps the window and its download.
            const DialogCall asked{
                QStringLiteral("ask_yes_no"), QStringLiteral("確認"),
                QStringLiteral("実行中のダウンロードまたは接続を中止して終了しますか?")};
            // A no must leave all as it was: close() returns false and the job stays busy.
            shown.dialogs->yes_no_answer = false;
            QVERIFY(!shown.window.close());
            QVERIFY(shown.tab.busy());
            QCOMPARE(shown.dialogs->calls.back(), asked);
            shown.dialogs->yes_no_answer = true;
            // Starts again from zero, so the limit below covers the real closing and not the
            // refused one before it.
            clock.restart();
            QVERIFY(shown.window.close());
            QVERIFY2(clock.elapsed() < 1000, c.what);
            // Checked without waiting, since the job must have ended by the time close() returns.
            QVERIFY(!shown.tab.busy());
            // Nothing more is shown once the window is closed.
            QTest::qWait(200);
            QCOMPARE(shown.status(), status);
            // The two more are the question asked at each attempt to close, first answered no and
            // then yes. A cancel report would make it three.
            QCOMPARE(shown.dialogs->calls.size(), dialogs + 2);
            QCOMPARE(shown.dialogs->calls.back(), asked);
        } else {
            shown.tab.cancel_button()->click();
            // The click does not end the job by itself, so the loop runs until the window is no
            // longer busy. The limit of one second applies although the server sends nothing more.
            QTRY_VERIFY_WITH_TIMEOUT(!shown.tab.busy(), 1000);
            QVERIFY2(clock.elapsed() < 1000, c.what);
            // The file saved counts; the one cut off is left unprocessed.
            QCOMPARE(shown.status(), QStringLiteral(" ダウンロード中止: 1成功 0失敗"));
            QCOMPARE(shown.dialogs->calls.back(), cancelled_dialog(1, 0, 1, text_of(save.path())));
        }
        // No partial file is left.
        QVERIFY2(test::tree_of(save.path()) == (Tree{{"a.bin", "a"}}), c.what);
    }
}

// The chosen-files command checks the selection, then the save folder, then whether that folder
// exists, then the port. It stops at the first problem with a single dialog.
void ClientDownloadTest::download_checks_its_inputs() {
    test::ScriptedFiles scripted(test::serve_files(listing_of({"a.txt"}), {{"a.txt", "a"}}));
    test::TempFolder save;
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    const DialogCall no_selection{QStringLiteral("warning"), QStringLiteral("警告"),
                                  QStringLiteral("ファイルを選択してください")};
    const DialogCall no_folder{QStringLiteral("error"), QStringLiteral("エラー"),
                               QStringLiteral("保存先を指定してください")};
    const DialogCall bad_port{QStringLiteral("error"), QStringLiteral("エラー"),
                              QStringLiteral("無効なポート")};
    // One state of the inputs and the one dialog it must cause.
    struct Case {
        bool selected;
        QString save;
        QString port;
        DialogCall dialog;
    };
    const QString missing = text_of(save.path() / "missing");
    // Asked to make the missing folder, the user says no.
    shown.dialogs->yes_no_answer = false;
    // The early rows are wrong in several ways at once, which fixes the order of the checks. The
    // first has no selection, no folder and a bad port, yet the selection warning alone may
    // appear. An empty port counts as invalid just like a letter.
    const Case cases[] = {
        {false, QString(), QStringLiteral("x"), no_selection},
        {true, QString(), QStringLiteral("x"), no_folder},
        {true, missing, QStringLiteral("x"), create_question(missing)},
        {true, text_of(save.path()), QStringLiteral("x"), bad_port},
        {true, text_of(save.path()), QString(), bad_port},
    };
    for (const Case& c : cases) {
        shown.dialogs->calls.clear();
        shown.select_files(c.selected ? std::vector<std::string>{"a.txt"}
                                      : std::vector<std::string>{});
        shown.tab.save_entry()->setText(c.save);
        shown.tab.global_port_entry()->setText(c.port);
        QVERIFY(shown.run(shown.tab.download_button()));
        // Comparing the whole list, and not just its last entry, shows that no second dialog
        // follows the first.
        QCOMPARE(shown.dialogs->calls, std::vector<DialogCall>{c.dialog});
    }
    // Downloads are counted apart from other requests, so the listing fetched while connecting
    // does not matter here.
    QCOMPARE(scripted.downloads(), std::vector<std::string>{});
    QVERIFY(!std::filesystem::exists(save.path() / "missing"));

    // Saying yes makes it, however deep, and the file goes there.
    shown.dialogs->yes_no_answer = true;
    // Two levels that do not exist yet, so that creating just the last one would not be enough.
    const QString deeper = text_of(save.path() / "missing" / "deeper");
    shown.tab.save_entry()->setText(deeper);
    shown.tab.global_port_entry()->setText(scripted.port_text());
    shown.dialogs->calls.clear();
    QVERIFY(shown.run(shown.tab.download_button()));
    // The folder is asked about once for both levels, and the report follows in the same run
    // without a second click.
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{create_question(deeper), done_dialog(1, 0, deeper)}));
    QCOMPARE(test::tree_of(save.path()), (Tree{{"missing/deeper/a.txt", "a"}}));
    std::filesystem::remove_all(save.path() / "missing");

    // Neither the address nor the password is checked: an empty password
    // with the option on goes out as it is.
    shown.fill(QStringLiteral("127.0.0.1"), scripted.port_text(), QString(), true);
    shown.tab.save_entry()->setText(text_of(save.path()));
    shown.dialogs->calls.clear();
    QVERIFY(shown.run(shown.tab.download_button()));
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{done_dialog(1, 0, text_of(save.path()))}));
    // The option was on with nothing typed, and the last request carries no value for auth. The
    // download still ran through to its report.
    QVERIFY(scripted.requests().back()["auth"].is_null());
}

// The all-files command needs a listing with entries, then a save folder, then the user's consent
// to create that folder. The order shows in the single dialog each step gives.
void ClientDownloadTest::download_all_checks_its_inputs() {
    test::ScriptedFiles scripted(test::serve_files(Json::array(), {}));
    test::TempFolder save;
    ClientWindow shown;
    const DialogCall not_connected{QStringLiteral("warning"), QStringLiteral("警告"),
                                   QStringLiteral("先に接続してください")};
    shown.tab.save_entry()->setText(text_of(save.path()));
    // This window has not connected yet, so there is no listing at all.
    QVERIFY(shown.run(shown.tab.download_all_button()));
    QCOMPARE(shown.dialogs->calls, std::vector<DialogCall>{not_connected});

    // An empty listing is as good as none.
    shown.dialogs->calls.clear();
    connect_window(shown, scripted.port_text());
    QVERIFY(shown.run(shown.tab.download_all_button()));
    QCOMPARE(shown.dialogs->calls, std::vector<DialogCall>{not_connected});

    // Gives the window a listing with one entry without asking the server, which lets the checks
    // after the listing be reached.
    shown.tab.set_listing(read_listing(listing_of({"a.txt"})).entries);
    shown.dialogs->calls.clear();
    shown.tab.save_entry()->setText(QString());
    QVERIFY(shown.run(shown.tab.download_all_button()));
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{{QStringLiteral("error"), QStringLiteral("エラー"),
                                       QStringLiteral("保存先を指定してください")}}));
    const QString missing = text_of(save.path() / "missing");
    shown.dialogs->calls.clear();
    shown.dialogs->yes_no_answer = false;
    shown.tab.save_entry()->setText(missing);
    QVERIFY(shown.run(shown.tab.download_all_button()));
    // The question about the folder comes before the one about fetching all files, and a no ends
    // the command there.
    QCOMPARE(shown.dialogs->calls, std::vector<DialogCall>{create_question(missing)});
}

// This command handles a bad port differently from the chosen-files one: its question about all
// files comes first, and after the yes it stops with no error dialog and no change of status.
void ClientDownloadTest::download_all_with_a_port_not_a_number_asks_then_stops() {
    test::ScriptedFiles scripted(test::serve_files(listing_of({"a.txt"}), {{"a.txt", "a"}}));
    test::TempFolder save;
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    shown.tab.save_entry()->setText(text_of(save.path()));
    // Set after connecting, which needed the real port. The listing already loaded stays in the
    // window.
    shown.tab.global_port_entry()->setText(QStringLiteral("port"));
    const QString status = shown.status();

    QVERIFY(shown.run(shown.tab.download_all_button()));

    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{confirm_dialog(1, text_of(save.path()))}));
    QCOMPARE(shown.status(), status);
    QCOMPARE(scripted.downloads(), std::vector<std::string>{});
    QCOMPARE(test::tree_of(save.path()), Tree{});
}

// A listed file the server does not have gets three attempts but counts as one failure, and its
// retries do not hold up the other file.
void ClientDownloadTest::failing_file_counts_once_and_the_next_is_tried() {
    test::ScriptedFiles scripted(
        test::serve_files(listing_of({"bad.txt", "good.txt"}), {{"good.txt", "good"}}));
    test::TempFolder save;
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    shown.tab.save_entry()->setText(text_of(save.path()));
    shown.select_files({"bad.txt", "good.txt"});

    std::vector<QString> shown_texts;
    QElapsedTimer clock;
    clock.start();
    {
        test::StatusRecorder recorder(shown.window.status_label());
        QVERIFY(shown.run(shown.tab.download_button()));
        shown_texts = recorder.shown();
    }
    // Half a second after each of the first two failed attempts.
    QVERIFY(clock.elapsed() >= 1000);

    // Both files start at once; the failing one goes on with its attempts.
    QCOMPARE(shown_texts,
             (std::vector<QString>{
                 QStringLiteral(" DL中 (1/3): bad.txt"), QStringLiteral(" DL中 (1/3): good.txt"),
                 QStringLiteral(" DL中 (2/3): bad.txt"), QStringLiteral(" DL中 (3/3): bad.txt"),
                 QStringLiteral(" 完了: 1成功 1失敗")}));
    // Three requests for the failing file and one for the other. They are sorted because the good
    // file's request falls somewhere among the attempts.
    QCOMPARE(sorted(scripted.downloads()),
             (std::vector<std::string>{"bad.txt", "bad.txt", "bad.txt", "good.txt"}));
    QCOMPARE(shown.status(), QStringLiteral(" 完了: 1成功 1失敗"));
    // The server's reason appears once, although each of the three attempts was refused.
    QCOMPARE(shown.dialogs->calls,
             (std::vector<DialogCall>{with_failed(done_dialog(1, 1, text_of(save.path())),
                                                  {QStringLiteral("bad.txt: File not found")})}));
    QCOMPARE(test::tree_of(save.path()), (Tree{{"good.txt", "good"}}));

    // The same with everything: one text per file, whatever its attempts.
    shown.dialogs->calls.clear();
    // Without this the file would be there already and the command would ask about overwriting it.
    // Its return also shows that this second run fetched it.
    std::filesystem::remove(save.path() / "good.txt");
    {
        test::StatusRecorder recorder(shown.window.status_label());
        QVERIFY(shown.run(shown.tab.download_all_button()));
        shown_texts = recorder.shown();
    }
    // The failing file's later attempts name it again.
    QCOMPARE(shown_texts,
             (std::vector<QString>{
                 QStringLiteral(" [1/2] bad.txt"), QStringLiteral(" [2/2] good.txt"),
                 QStringLiteral(" [1/2] bad.txt"), QStringLiteral(" 全DL完了: 1成功 1失敗")}));
    // Four requests from each of the two runs, three for the failing file and one for the good
    // one.
    QCOMPARE(scripted.downloads().size(), std::size_t{8});
    QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: 1成功 1失敗"));
    QCOMPARE(test::tree_of(save.path()), (Tree{{"good.txt", "good"}}));
}

// The closing report names at most ten failed files and counts the others, so that it stays
// readable for a large batch. All the failures still go into the total.
void ClientDownloadTest::failed_names_are_listed_up_to_ten() {
    std::vector<std::string> names{"kept.txt"};
    // Twelve names the server does not have, two more than the report may list, beside one that it
    // does.
    for (int i = 1; i <= 12; ++i) names.push_back("gone" + std::to_string(i) + ".txt");
    test::ScriptedFiles scripted(test::serve_files(listing_of(names), {{"kept.txt", "kept"}}));
    test::TempFolder save;
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    shown.tab.save_entry()->setText(text_of(save.path()));

    QVERIFY(shown.run(shown.tab.download_all_button()));

    // In the listing's order, the first ten with the server's reason; the
    // other two counted.
    QStringList lines;
    // The numbers run 1 to 10 as in the listing. Sorted by name, gone10 would come right after
    // gone1, and the order in which the attempts end plays no part either.
    for (int i = 1; i <= 10; ++i) {
        lines << QStringLiteral("gone%1.txt: File not found").arg(i);
    }
    lines << QStringLiteral("ほか 2件");
    // The text alone is compared here. It holds the counts, the ten names and the line for the
    // other two.
    QCOMPARE(shown.dialogs->calls.back().text,
             with_failed(all_done_dialog(1, 12, text_of(save.path())), lines).text);
    QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: 1成功 12失敗"));
}

// Names come from the server and may try to point outside the save folder. The all-files command
// refuses such names, while the chosen-files command drops the folders and keeps the last part.
void ClientDownloadTest::names_that_leave_the_save_folder_count_as_failed() {
    test::TempFolder temp;
    const std::filesystem::path save = temp.path() / "save";
    const std::filesystem::path outside = temp.path() / "outside";
    std::filesystem::create_directories(save);
    std::filesystem::create_directories(outside);
    // Whatever is asked for, the server has it.
    const std::vector<std::string> names{"../evil.txt",
                                         "a/../../evil2.txt",
                                         (outside / "absolute.txt").string(),
                                         "\\\\host\\share\\unc.txt",
                                         "..\\evil3.txt",
                                         "C:here4.txt",
                                         "d:\\here5.txt",
                                         "./dot.txt",
                                         "x/./dot2.txt",
                                         "folder/",
                                         "",
                                         "a//flat.txt",
                                         "win\\kept2.txt",
                                         "ok/kept3.txt"};
    // Answers a request for any name with the same two bytes. A name that fails was therefore
    // refused by the client and not by the server. The list is captured by value, so the script
    // has its own copy.
    const test::ScriptedFiles::Script files_of_any_name = [names](Socket& connection,
                                                                  const Json& request) {
        if (request["command"] == "list") {
            test::send_json(connection, {{"status", "success"}, {"files", listing_of(names)}});
            return;
        }
        test::send_json(connection, {{"status", "success"}, {"size", 2}});
        send_data(connection, as_bytes(std::string_view("ok")));
    };
    test::ScriptedFiles scripted(files_of_any_name);
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    shown.tab.save_entry()->setText(text_of(save));

    // Every part is checked: only names that stay inside are asked for. An
    // empty part refuses the name too. A colon means no drive here.
    QVERIFY(shown.run(shown.tab.download_all_button()));
    // The requests carry the names as listed, backslashes included. Refused names are absent
    // because they are checked before the server is asked.
    QCOMPARE(sorted(scripted.downloads()),
             sorted({"C:here4.txt", "d:\\here5.txt", "win\\kept2.txt", "ok/kept3.txt"}));
    // Fourteen names, of which four stay inside. The other ten fail by their own names, each
    // through a parent step, a single dot, an empty part or a start at the root.
    QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: 4成功 10失敗"));
    // A backslash separates folders just as a slash does: d:\here5.txt is saved as here5.txt in a
    // folder named d: inside the save folder.
    const Tree kept{{"C:here4.txt", "ok"},
                    {"d:/here5.txt", "ok"},
                    {"win/kept2.txt", "ok"},
                    {"ok/kept3.txt", "ok"}};
    QCOMPARE(test::tree_of(save), kept);
    QCOMPARE(test::tree_of(outside), Tree{});
    // Counting the files of the whole temporary folder also catches one written beside the save
    // folder, which the two checks above would not see.
    QCOMPARE(test::tree_of(temp.path()).size(), kept.size());

    // Only the last part is used: every name lands flat inside, unless that
    // part is empty or refused.
    std::filesystem::remove_all(save);
    // The folder must exist again, or the command would first ask whether to create it. Emptying
    // it also avoids the overwrite question.
    std::filesystem::create_directories(save);
    shown.select_files(names);
    QVERIFY(shown.run(shown.tab.download_button()));
    // The two failures are the empty name and the one ending in a slash, as neither has a last
    // part. The other twelve have different last parts, so none replaces another.
    QCOMPARE(shown.status(), QStringLiteral(" 完了: 12成功 2失敗"));
    QCOMPARE(test::tree_of(save), (Tree{{"evil.txt", "ok"},
                                        {"evil2.txt", "ok"},
                                        {"absolute.txt", "ok"},
                                        {"unc.txt", "ok"},
                                        {"evil3.txt", "ok"},
                                        {"C:here4.txt", "ok"},
                                        {"here5.txt", "ok"},
                                        {"dot.txt", "ok"},
                                        {"dot2.txt", "ok"},
                                        {"flat.txt", "ok"},
                                        {"kept2.txt", "ok"},
                                        {"kept3.txt", "ok"}}));
    QCOMPARE(test::tree_of(outside), Tree{});
}

// The save path exists, so there is no question about creating it, but nothing can be saved below
// a file. Each listed file must then fail by itself, and the file at that path must stay
// untouched.
void ClientDownloadTest::save_path_that_is_a_file_fails_every_file() {
    test::ScriptedFiles scripted(test::serve_files(listing_of({"a.txt", "sub/b.txt"}),
                                                   {{"a.txt", "a"}, {"sub/b.txt", "b"}}));
    test::TempFolder temp;
    const std::filesystem::path file = temp.write("not a folder", "as it was");
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    shown.tab.save_entry()->setText(text_of(file));

    std::vector<QString> shown_texts;
    {
        // One recorder covers both commands. Their texts differ in form, so they can still be told
        // apart afterwards.
        test::StatusRecorder recorder(shown.window.status_label());
        QVERIFY(shown.run(shown.tab.download_all_button()));
        shown.select_files({"a.txt"});
        QVERIFY(shown.run(shown.tab.download_button()));
        shown_texts = recorder.shown();
    }

    // Each failed file is named below the counts, with why it failed.
    QCOMPARE(shown.dialogs->calls.size(), std::size_t{3});
    QCOMPARE(shown.dialogs->calls[0], confirm_dialog(2, text_of(file)));
    // Compares the start of the text only. What follows the file name is the reason for the
    // failure, whose wording is left open here.
    const auto starts_the_same = [](const DialogCall& shown_call, const DialogCall& counts) {
        return shown_call.title == counts.title && shown_call.text.startsWith(counts.text);
    };
    QVERIFY(starts_the_same(
        shown.dialogs->calls[1],
        with_failed(all_done_dialog(0, 2, text_of(file)), {QStringLiteral("a.txt: ")})));
    QVERIFY(shown.dialogs->calls[1].text.contains(QStringLiteral("\nsub/b.txt: ")));
    QVERIFY(starts_the_same(shown.dialogs->calls[2], with_failed(done_dialog(0, 1, text_of(file)),
                                                                 {QStringLiteral("a.txt: ")})));
    // Each file had its three attempts; none reached the server.
    QCOMPARE(
        std::count(shown_texts.begin(), shown_texts.end(), QStringLiteral(" DL中 (3/3): a.txt")),
        1);
    // The place to save to is prepared before the server is asked, so a local failure costs no
    // request.
    QCOMPARE(scripted.downloads(), std::vector<std::string>{});
    QCOMPARE(test::read_file(file), std::string("as it was"));
    QCOMPARE(test::tree_of(temp.path()), (Tree{{"not a folder", "as it was"}}));
}

// A link inside the save folder could lead a download to a place the user did not choose. One link
// stands in for a folder and one for the file itself, both leading to a folder beside the save
// folder.
void ClientDownloadTest::links_in_the_save_folder_are_never_followed() {
    test::TempFolder temp;
    const std::filesystem::path save = temp.path() / "save";
    const std::filesystem::path outside = temp.path() / "outside";
    std::filesystem::create_directories(save);
    // Writing this file also makes the outside folder. Its content is what would change if the
    // download wrote through a link.
    const std::filesystem::path target = temp.write("outside/target.txt", "outside");
    std::filesystem::create_directory_symlink(outside, save / "link");
    std::filesystem::create_symlink(target, save / "x.txt");
    test::ScriptedFiles scripted(test::serve_files(
        listing_of({"link/x.txt", "x.txt"}), {{"link/x.txt", "through"}, {"x.txt", "replaced"}}));
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    shown.tab.save_entry()->setText(text_of(save));

    std::vector<QString> shown_texts;
    {
        test::StatusRecorder recorder(shown.window.status_label());
        QVERIFY(shown.run(shown.tab.download_all_button()));
        shown_texts = recorder.shown();
    }

    // The link where a folder should be fails that file before it is asked
    // for; the link under the file's own name is replaced, not written through.
    QCOMPARE(shown_texts,
             (std::vector<QString>{
                 QStringLiteral(" [1/2] link/x.txt"), QStringLiteral(" [2/2] x.txt"),
                 QStringLiteral(" [1/2] link/x.txt"), QStringLiteral(" 全DL完了: 1成功 1失敗")}));
    // Only x.txt was asked for, so the three attempts at link/x.txt all ended before a request was
    // sent.
    QCOMPARE(scripted.downloads(), std::vector<std::string>{"x.txt"});
    QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: 1成功 1失敗"));
    // No x.txt has appeared here and the target keeps its content, so neither link was written
    // through.
    QCOMPARE(test::tree_of(outside), (Tree{{"target.txt", "outside"}}));
    QVERIFY(std::filesystem::is_symlink(save / "link"));
    // The name now belongs to an ordinary file holding the served content. The link to the folder
    // stays, since the file behind it was refused and nothing took its place.
    QVERIFY(!std::filesystem::is_symlink(save / "x.txt"));
    QCOMPARE(test::read_file(save / "x.txt"), std::string("replaced"));
}

// Rows and status texts show names with their control and direction
// characters replaced; the requests and the saved files keep them.
void ClientDownloadTest::names_are_shown_inert_and_asked_for_exactly() {
    // U+202E makes the text after it run from right to left, so the first name would be seen as
    // exe.png. The others hold a line break character, a pair of direction isolates and a tab.
    const std::vector<std::string> names{"\u202Egnp.exe", "next\u0085line.txt",
                                         "\u2066iso\u2069.txt", "tab\there.txt"};
    // Each replaced character becomes one U+FFFD, so the isolates give two. The size of 1 byte is
    // rounded to 0.00.
    const QStringList rows{QStringLiteral("\uFFFDgnp.exe  (0.00 MB)"),
                           QStringLiteral("next\uFFFDline.txt  (0.00 MB)"),
                           QStringLiteral("\uFFFDiso\uFFFD.txt  (0.00 MB)"),
                           QStringLiteral("tab\uFFFDhere.txt  (0.00 MB)")};
    std::map<std::string, std::string> files;
    // The server finds a file only under its exact name, so a request with the replaced form would
    // fail.
    for (const std::string& name : names) files[name] = "content of " + name;
    test::ScriptedFiles scripted(test::serve_files(listing_of(names), files));
    test::TempFolder save;
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    QStringList shown_rows;
    for (int row = 0; row < shown.tab.file_listbox()->count(); ++row) {
        shown_rows << shown.tab.file_listbox()->item(row)->text();
    }
    // The window's order depends on how it sorts the names, so both lists are sorted and only the
    // texts of the rows are compared.
    shown_rows.sort();
    QStringList expected_rows = rows;
    expected_rows.sort();
    QCOMPARE(shown_rows, expected_rows);
    shown.tab.save_entry()->setText(text_of(save.path()));
    shown.select_files(names);

    std::vector<QString> shown_texts;
    {
        test::StatusRecorder recorder(shown.window.status_label());
        QVERIFY(shown.run(shown.tab.download_button()));
        shown_texts = recorder.shown();
    }

    // A control character cannot be saved under its name on any system. The
    // others are tried in the rows' order, which the names' sorting makes.
    QCOMPARE(shown_texts.size(), std::size_t{4});
    // The last text is the closing status and keeps its place, while the three before it are
    // sorted to match the expected order. There are three and not four because the name with the
    // tab is refused before its text is shown.
    std::sort(shown_texts.begin(), shown_texts.end() - 1);
    QCOMPARE(shown_texts, (std::vector<QString>{QStringLiteral(" DL中 (1/3): next\uFFFDline.txt"),
                                                QStringLiteral(" DL中 (1/3): \uFFFDgnp.exe"),
                                                QStringLiteral(" DL中 (1/3): \uFFFDiso\uFFFD.txt"),
                                                QStringLiteral(" 完了: 3成功 1失敗")}));
    QCOMPARE(shown.status(), QStringLiteral(" 完了: 3成功 1失敗"));
    // The last name, the one with the tab, is left out on both sides of the comparison: it must
    // not be asked for.
    QCOMPARE(sorted(scripted.downloads()),
             sorted(std::vector<std::string>(names.begin(), names.end() - 1)));
    // More is replaced on screen than is refused on disk. U+0085 and the direction characters are
    // hidden in the row but kept in the saved name, while the tab stops the file.
    QCOMPARE(test::tree_of(save.path()), (Tree{{names[0], files[names[0]]},
                                               {names[1], files[names[1]]},
                                               {names[2], files[names[2]]}}));
}

// A download that fails must leave the file it was to replace as it was. One server stops in the
// middle of the content, the other turns down the password before any arrives.
void ClientDownloadTest::existing_file_survives_a_failed_download() {
    // A server that promises 1000 bytes and closes after 10.
    test::ScriptedFiles cut_short([](Socket& connection, const Json& request) {
        if (request["command"] == "list") {
            test::send_json(connection,
                            {{"status", "success"}, {"files", listing_of({"keep.txt"})}});
            return;
        }
        test::send_json(connection, {{"status", "success"}, {"size", 1000}});
        const auto header = encode_frame_header(1000);
        connection.send_all(header);
        // The script returns after 10 of the 1000 bytes, which ends the connection inside the
        // frame. The bytes received so far must not reach keep.txt.
        connection.send_all(as_bytes(std::string(10, 'x')));
    });
    test::ServedFolder locked("secret", true);
    locked.write("keep.txt", "new content");

    struct Case {
        const char* what;
        QString port;
        QString password;
    };
    const Case cases[] = {
        {"closed mid-frame", cut_short.port_text(), QString()},
        {"wrong password", locked.port_text(), QStringLiteral("wrong")},
    };
    for (const Case& c : cases) {
        test::TempFolder save;
        save.write("keep.txt", "original");
        ClientWindow shown;
        // The listing and its row are put in by hand, so neither case depends on connecting first.
        // The all-files command works from the listing, and the chosen-files command needs a row
        // to select.
        shown.tab.set_listing(read_listing(listing_of({"keep.txt"})).entries);
        shown.tab.file_listbox()->addItem(QStringLiteral("keep.txt  (0.00 MB)"));
        // The password option is on just for the case that has a password to send.
        shown.fill(QStringLiteral("127.0.0.1"), c.port, c.password, !c.password.isEmpty());
        shown.tab.save_entry()->setText(text_of(save.path()));
        shown.select_files({"keep.txt"});

        QVERIFY(shown.run(shown.tab.download_button()));
        // Both commands run in the same folder, so the original file has to survive two rounds of
        // failed attempts.
        QVERIFY(shown.run(shown.tab.download_all_button()));

        QVERIFY2(shown.status() == QStringLiteral(" 全DL完了: 0成功 1失敗"), c.what);
        // Index 0 is the question about overwriting keep.txt, so the first command's report is at
        // 1. Its start is compared, as the reason after the name differs between the cases.
        QVERIFY2(
            shown.dialogs->calls[1].text.startsWith(
                with_failed(done_dialog(0, 1, text_of(save.path())), {QStringLiteral("keep.txt: ")})
                    .text),
            c.what);
        // Nothing else is left behind either, no partial file.
        QCOMPARE(test::tree_of(save.path()), (Tree{{"keep.txt", "original"}}));
    }
}

void ClientDownloadTest::guarded_files_wait_for_the_users_say_data() {
    // The answer travels as an int, a type Qt's test tables store without further declaration, and
    // the test casts it back to the enum.
    QTest::addColumn<int>("answer");
    QTest::newRow("yes") << static_cast<int>(Dialogs::Choice::yes);
    QTest::newRow("no") << static_cast<int>(Dialogs::Choice::no);
    QTest::newRow("cancel") << static_cast<int>(Dialogs::Choice::cancel);
}

// Files that would replace others or be hidden are listed, ten at most, in
// one question before anything is fetched; the answer says what happens to
// them, and the closing report counts the skipped.
void ClientDownloadTest::guarded_files_wait_for_the_users_say() {
    QFETCH(int, answer);
    // Undoes the cast made for the data row, so the switch below can work with the names of the
    // choices.
    const auto choice = static_cast<Dialogs::Choice>(answer);
    std::map<std::string, std::string> served{
        {".bashrc", "served rc"}, {"keep.txt", "served keep"}, {"notes.txt", "served notes"}};
    std::vector<std::string> names{".bashrc"};
    // This file would be both hidden and overwritten, and it is listed as overwritten: the
    // existing file takes precedence in the label.
    QStringList lines{QStringLiteral(".bashrc (上書き)")};
    for (int i = 0; i < 9; ++i) {
        // The last part, c0 for example, has no leading dot. The file counts as hidden because of
        // the folder it lies in.
        const std::string name = ".cache/c" + std::to_string(i);
        served.emplace(name, "cached");
        names.push_back(name);
        lines.append(QString::fromStdString(name) + QStringLiteral(" (隠し)"));
    }
    names.insert(names.end(), {"keep.txt", "notes.txt"});
    // The first ten guarded files are .bashrc and the nine in .cache. keep.txt is the eleventh and
    // is only counted, and notes.txt is not guarded at all.
    lines.append(QStringLiteral("ほか 1件"));
    test::ScriptedFiles scripted(test::serve_files(listing_of(names), served));
    test::TempFolder save;
    save.write(".bashrc", "my rc");
    save.write("keep.txt", "my keep");
    ClientWindow shown;
    connect_window(shown, scripted.port_text());
    const QString status_before = shown.status();
    shown.tab.save_entry()->setText(text_of(save.path()));
    // Set before the click, since the question is answered from here while the command runs.
    shown.dialogs->yes_no_cancel_answer = choice;

    QVERIFY(shown.run(shown.tab.download_all_button()));

    const QString folder = text_of(save.path());
    // Both questions come in this order whatever the answer: twelve files in the batch, eleven of
    // them guarded.
    std::vector<DialogCall> dialogs{confirm_dialog(12, folder), guarded_dialog(11, lines)};
    // Starts as the folder was before the command, which is already the right result for cancel.
    // The other two answers change it below.
    Tree expected{{".bashrc", "my rc"}, {"keep.txt", "my keep"}};
    switch (choice) {
        case Dialogs::Choice::yes:
            dialogs.push_back(all_done_dialog(12, 0, folder));
            // Once the user agrees, the folder must match the served set, including the two files
            // that were there before.
            expected = served;
            QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: 12成功 0失敗"));
            break;
        case Dialogs::Choice::no:
            // Written out here because this report has a line for skipped files. One saved, none
            // failed and eleven skipped add up to the twelve of the batch.
            dialogs.push_back({QStringLiteral("information"), QStringLiteral("完了"),
                               QStringLiteral("全ファイルDL完了\n\n成功: 1\n失敗: 0\n"
                                              "スキップ: 11\n\n保存先: %1")
                                   .arg(folder)});
            // notes.txt is the one file that neither replaces another nor is hidden, so it is
            // fetched even when the guarded ones are passed over.
            expected.emplace("notes.txt", "served notes");
            QCOMPARE(shown.status(), QStringLiteral(" 全DL完了: 1成功 0失敗 11スキップ"));
            break;
        case Dialogs::Choice::cancel:
            QCOMPARE(scripted.requests().size(), std::size_t{1});  // the listing only
            QCOMPARE(shown.status(), status_before);
            break;
    }
    QCOMPARE(shown.dialogs->calls, dialogs);
    // The user's own two files show the difference: they keep their content for no and for cancel,
    // and give way for yes.
    QCOMPARE(test::tree_of(save.path()), expected);
    QVERIFY(!shown.tab.busy());
}

}  // namespace zok

// The macro writes a main function that creates the application object the widgets need. The
// generated moc file is included after it because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_MAIN(zok::ClientDownloadTest)
#include "client_download_test.moc"
