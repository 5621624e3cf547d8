/*
 * Builds the tab that shares a folder and runs its sharing session. start_server checks the form,
 * numbers the run and starts a session with a Reporter, which posts address and outcome changes to
 * the UI thread; there shows() lets them through while their run is the current one. Log lines go
 * their own way through log_sink_, from whichever thread logs them, into a pending buffer that is
 * written to the log in batches. stop_server lets go of the session before stopping it, then puts
 * the addresses, buttons and form back as they were before the start.
 */
#include "ui/server_tab.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/path_text.h"
#include "ui/dialogs.h"
#include "ui/look.h"
#include "ui/number_reading.h"
#include "ui/shown_text.h"
#include "ui/tab_host.h"
#include "ui/ui_poster.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

constexpr int LOG_LINES = 15;
constexpr int LOG_LEAST_LINES = 1;
// Every refused caller adds a line; older lines make way for newer ones.
constexpr int LOG_KEPT_LINES = 5000;
constexpr int PORT_ENTRY_DIGITS = 15;

// These placeholders also serve as state: the copy methods compare an entry's text with them to
// learn whether it holds an address yet.
const QString NOT_LOOKED_UP = QStringLiteral("(未取得)");
const QString LOOKUP_FAILED = QStringLiteral("(取得失敗)");
const QString NOT_STARTED = QStringLiteral("(未起動)");

// Both markers are filled by a single arg() call, so a "%2" inside the host is not mistaken for
// the port's marker.
const QString SERVING_TEXT =
    QStringLiteral(" サーバー起動 | 外部接続アドレス: %1:%2 (お客様へ伝えてください)");
const QString TUNNEL_FAILED_TEXT = QStringLiteral(
    " サーバー起動失敗 | エラー: ngrokトンネルを開始できませんでした。ログを確認してください。");
const QString FAILED_TEXT =
    QStringLiteral(" サーバー起動失敗 | エラー: 処理ログを確認してください。");
const QString DROPPED_LINES_TEXT = QStringLiteral("[情報] 古いログ%1行を省いています");

// A log area that asks for LOG_LINES lines of height, however many it gets,
// and gives way down to one on a small screen, where the status bar shows
// the last line too.
class LogText : public QPlainTextEdit {
  public:
    using QPlainTextEdit::QPlainTextEdit;

    QSize sizeHint() const override {
        return {QPlainTextEdit::sizeHint().width(), high(LOG_LINES)};
    }
    QSize minimumSizeHint() const override {
        return {QPlainTextEdit::minimumSizeHint().width(), high(LOG_LEAST_LINES)};
    }

  private:
    // The height of `lines` lines with the frame and document margin above and below. With
    // 12-pixel lines, a 1-pixel frame and a margin of 4, 15 lines take 180 + 2 * 5 = 190 pixels
    // and one line takes 22. The margin is a fraction, so it is rounded up lest the last line be
    // cut.
    int high(int lines) const {
        const auto margin = static_cast<int>(std::ceil(document()->documentMargin()));
        return fontMetrics().lineSpacing() * lines + 2 * (frameWidth() + margin);
    }
};

QLabel* address_label(const QString& text, QWidget* entry) {
    QLabel* label = look::label_for(text, entry);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Replaces the panel colours that label_for had set, so the label blends into the address box.
    label->setStyleSheet(look::text_style("QLabel", look::ADDRESS_FG, look::ADDRESS_BG));
    // With the grid's 5 pixels, 10 pixels after the text.
    label->setContentsMargins(0, 0, 5, 0);
    return label;
}

QLineEdit* read_only_entry(const QString& text, QWidget* parent) {
    QLineEdit* line = look::entry(parent);
    line->setText(text);
    // Read-only instead of disabled, so the text can still be selected and copied by hand.
    line->setReadOnly(true);
    return line;
}

// Puts `text` in place of what lies from `from` to `to`. Within an edit
// block the cursor leaves the text unlaid out, which a log that changes with
// every line cannot afford.
void replace_text(QTextDocument* document, int from, int to, const QString& text) {
    // The selection between `from` and `to` is what insertText replaces: equal positions make it a
    // plain insertion, and an empty `text` a deletion. Both positions must lie within the
    // document.
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    cursor.insertText(text);
    cursor.endEditBlock();
}

Win98Button* make_copy_button(QWidget* parent) {
    return look::coloured_button(QStringLiteral("コピー"), look::GREEN, parent,
                                 look::BUTTON_CHARACTERS);
}

}  // namespace

// Hands a session's reports to the tab on the UI thread. Log lines always
// show; addresses and the outcome only while their start is the tab's
// current one, since a report may still be on its way when the user stops.
class ServerTab::Reporter : public SharingEvents {
  public:
    // Made on the UI thread by start_server. It copies the poster and the log sink here, so that
    // reports from other threads need not reach into the tab for them.
    Reporter(ServerTab& tab, std::uint64_t run)
        : tab_(&tab), poster_(tab.host_.poster()), log_(tab.log_sink_), run_(run) {}

    void log_line(const std::string& message) override { log_(message); }

    // The address is captured by value, as the caller's reference may be gone by the time the
    // posted work runs.
    void external_address(const std::optional<MappedAddress>& address) override {
        show([address](ServerTab& tab) { tab.show_external_address(address); });
    }

    void local_address(const std::string& address) override {
        show([address = QString::fromStdString(address)](ServerTab& tab) {
            tab.show_local_address(address);
        });
    }

    void outcome(StartupOutcome outcome, const PublicAddress& tunnel,
                 const std::string& advice) override {
        show([outcome, tunnel, advice](ServerTab& tab) {
            tab.show_outcome(outcome, tunnel, advice);
        });
    }

  private:
    template <typename Change>
    void show(Change change) {
        // Copies of the members are captured, not `this`, because the Reporter may be destroyed
        // before the work runs. The tab is a guarded pointer for the same reason: it reads as null
        // once the tab is gone.
        poster_->post([tab = tab_, run = run_, change = std::move(change)] {
            if (tab) {
                // What was logged before the report shows before it.
                tab->show_pending_lines();
            }
            if (tab && tab->shows(run)) {
                change(*tab);
            }
        });
    }

    // Only the UI thread follows it.
    const QPointer<ServerTab> tab_;
    // Shared ownership keeps the poster alive for as long as a session can still report.
    const std::shared_ptr<UiPoster> poster_;
    const LogCallback log_;
    // The value runs_ had at this start; shows() compares it with the current one.
    const std::uint64_t run_;
};

// make_log_sink reads host_ and lines_in_flight_, so log_sink_ has to be initialized after both.
// Members are initialized in the order the class declares them, whatever the order of this list,
// so keep that in mind when moving a declaration.
ServerTab::ServerTab(TabHost& host, ServerTabSeams seams)
    : host_(host),
      seams_(std::move(seams)),
      lines_in_flight_(std::make_shared<std::atomic<int>>(0)),
      log_sink_(make_log_sink()) {
    auto* column = look::tab_panel(this, QStringLiteral("server_tab"));
    column->addWidget(make_settings());
    column->addWidget(make_buttons());
    // The stretch gives the tab's spare height to the log; the settings and buttons keep their
    // own.
    column->addWidget(make_log(), 1);
}

QWidget* ServerTab::make_settings() {
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" 設定 "), this);
    QVBoxLayout* rows = look::form_rows(frame);

    QHBoxLayout* folder_row = look::form_row();
    rows->addLayout(folder_row);
    // The entry is made before its label, because label_for takes the label's parent from it and
    // names it. The order of the addWidget calls is what puts the label on the left.
    folder_entry_ = look::entry(frame);
    folder_row->addWidget(look::label_for(QStringLiteral("共有フォルダ"), folder_entry_));
    folder_row->addWidget(folder_entry_, 1);
    folder_row->addSpacing(5);
    browse_button_ =
        new Win98Button(frame, {.text = QStringLiteral("参照"), .width = look::BUTTON_CHARACTERS});
    connect(browse_button_, &QPushButton::clicked, this, &ServerTab::browse_folder);
    folder_row->addWidget(browse_button_);

    QHBoxLayout* password_row = look::form_row();
    rows->addLayout(password_row);
    password_entry_ = look::masked_entry(frame);
    password_row->addWidget(look::label_for(QStringLiteral("パスワード"), password_entry_));
    password_row->addWidget(password_entry_, 1);
    password_row->addSpacing(10);
    use_password_check_ = look::check_button(QStringLiteral("パスワード使用"), frame);
    use_password_check_->setChecked(true);
    password_row->addWidget(use_password_check_);

    QHBoxLayout* port_row = look::form_row();
    rows->addLayout(port_row);
    port_entry_ = look::entry(frame);
    port_row->addWidget(look::label_for(QStringLiteral("ポート番号"), port_entry_));
    port_entry_->setText(QStringLiteral("9999"));
    // Its digits and two pixels to spare.
    look::set_width_in_digits(port_entry_, PORT_ENTRY_DIGITS, 2);
    port_row->addWidget(port_entry_);
    port_row->addSpacing(10);
    use_ipban_check_ = look::check_button(QStringLiteral("IPブロック"), frame);
    use_ipban_check_->setChecked(true);
    port_row->addWidget(use_ipban_check_);
    port_row->addSpacing(20);
    use_discovery_check_ = look::check_button(QStringLiteral("LAN内自動発見"), frame);
    use_discovery_check_->setChecked(true);
    port_row->addWidget(use_discovery_check_);

    // start_btn_ is not made yet at this point; make_buttons sets it, and the lambda reads it when
    // Enter is pressed. While a session runs the button is disabled, so Enter cannot start a
    // second one over it.
    for (QLineEdit* field : {folder_entry_, password_entry_, port_entry_}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (start_btn_->isEnabled()) start_server();
        });
    }
    port_row->addStretch(1);

    auto* box_margin = new QVBoxLayout;
    box_margin->setContentsMargins(10, 10, 10, 10);
    box_margin->addWidget(make_address_box());
    rows->addLayout(box_margin);
    return frame;
}

QWidget* ServerTab::make_address_box() {
    auto* box = new QFrame(this);
    address_box_ = box;
    box->setObjectName(QStringLiteral("address_box"));
    // QLabel is a QFrame as well, so without the object name in the selector the labels inside
    // would get this border and background too.
    box->setStyleSheet(
        QStringLiteral("QFrame#address_box { background-color: %1; border: 1px solid %2; }")
            .arg(look::ADDRESS_BG, look::FIELD_BORDER));
    auto* grid = new QGridLayout(box);
    // 10 and 8 pixels inside the border, and 2 more above and below each cell.
    grid->setContentsMargins(10, 8 + 2, 10, 8 + 2);
    grid->setHorizontalSpacing(5);
    grid->setVerticalSpacing(2 + 2);
    grid->setColumnStretch(1, 1);

    external_address_entry_ = read_only_entry(NOT_LOOKED_UP, box);
    grid->addWidget(address_label(QStringLiteral("グローバルアドレス:"), external_address_entry_),
                    0, 0);
    grid->addWidget(external_address_entry_, 0, 1);
    // Unlike the two copy buttons below, this one stays enabled; while there is no address,
    // copy_external_address answers with a warning.
    copy_button_ = make_copy_button(box);
    connect(copy_button_, &QPushButton::clicked, this, &ServerTab::copy_external_address);
    grid->addWidget(copy_button_, 0, 2);

    local_address_entry_ = read_only_entry(NOT_STARTED, box);
    grid->addWidget(address_label(QStringLiteral("ローカルアドレス:"), local_address_entry_), 1, 0);
    grid->addWidget(local_address_entry_, 1, 1);
    copy_local_button_ = make_copy_button(box);
    copy_local_button_->setEnabled(false);
    connect(copy_local_button_, &QPushButton::clicked, this, &ServerTab::copy_local_address);
    grid->addWidget(copy_local_button_, 1, 2);

    tunnel_address_entry_ = read_only_entry(NOT_STARTED, box);
    grid->addWidget(address_label(QStringLiteral("外部接続アドレス:"), tunnel_address_entry_), 2,
                    0);
    grid->addWidget(tunnel_address_entry_, 2, 1);
    copy_tunnel_button_ = make_copy_button(box);
    // Until the tunnel is up there is nothing to hand over.
    copy_tunnel_button_->setEnabled(false);
    connect(copy_tunnel_button_, &QPushButton::clicked, this, &ServerTab::copy_tunnel_address);
    grid->addWidget(copy_tunnel_button_, 2, 2);
    return box;
}

QWidget* ServerTab::make_buttons() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    start_btn_ = look::coloured_button(QStringLiteral("サーバー開始"), look::GREEN, row);
    connect(start_btn_, &QPushButton::clicked, this, &ServerTab::start_server);
    layout->addWidget(start_btn_);
    stop_btn_ = look::coloured_button(QStringLiteral("サーバー停止"), look::RED, row);
    // Start and stop are never enabled together: start_server and stop_server swap the two.
    stop_btn_->setEnabled(false);
    connect(stop_btn_, &QPushButton::clicked, this, &ServerTab::stop_server);
    layout->addWidget(stop_btn_);
    layout->addStretch(1);

    blocked_list_ = new QComboBox(row);
    blocked_list_->setObjectName(QStringLiteral("blocked_list"));
    blocked_list_->setMinimumContentsLength(15);
    // The width comes from the 15 characters set above and not from the items, so a long address
    // turning up does not push the row about.
    blocked_list_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    layout->addWidget(look::label_for(QStringLiteral("ブロック中"), blocked_list_));
    layout->addWidget(blocked_list_);
    unblock_button_ = new Win98Button(row, {.text = QStringLiteral("ブロック解除")});
    connect(unblock_button_, &QPushButton::clicked, this, &ServerTab::unblock_selected);
    layout->addWidget(unblock_button_);
    // Blocks come from connection threads; the list looks at them this often.
    blocked_timer_ = new QTimer(this);
    // Only set up here; start_server starts the timer and stop_server stops it, as blocks are read
    // from a session.
    blocked_timer_->setInterval(1000);
    connect(blocked_timer_, &QTimer::timeout, this, &ServerTab::show_blocked);
    // With no session yet, this first call leaves the empty list and its button disabled. It uses
    // both widgets, so it has to come after they are made.
    show_blocked();
    return row;
}

QWidget* ServerTab::make_log() {
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" ログ "), this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(5, 5, 5, 5);
    server_log_ = new LogText(frame);
    server_log_->setFont(look::ui_font(9));
    server_log_->setStyleSheet(look::field_style("QPlainTextEdit"));
    server_log_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks inside a word where it must, so a long path or address without blanks still fits the
    // width.
    server_log_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    server_log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // An undo history would keep every line the log ever dropped.
    server_log_->setUndoRedoEnabled(false);
    // Only to read and copy from: Tab passes it by.
    server_log_->setReadOnly(true);
    server_log_->setFocusPolicy(Qt::ClickFocus);
    layout->addWidget(server_log_);
    return frame;
}

// Makes the callback that takes log lines from whichever thread calls it. On the UI thread a line
// is added directly. Other threads count theirs in `in_flight` and post it, so that the work can
// tell whether more lines follow and leave the costly update of the log to the last of a burst.
// The UI thread is taken to be the one that runs this method, so the tab must be constructed
// there.
LogCallback ServerTab::make_log_sink() {
    // Holds nothing of the window but a guarded pointer to the tab, which
    // only the UI thread follows, and the poster, which drops work once the
    // window has closed.
    return [tab = QPointer<ServerTab>(this), poster = host_.poster(), in_flight = lines_in_flight_,
            ui_thread = std::this_thread::get_id()](const std::string& message) {
        // Lines quote what peers sent (names, addresses, messages): the
        // whole message is clipped, so its own prefix always shows.
        const QString text = shown_text(message);
        // Taken when the line is logged, not when it is shown, so a wait in the queue does not
        // shift the time.
        const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
        QString line = QLatin1Char('[') + time + QStringLiteral("] ") + text + QLatin1Char('\n');
        QString status = QLatin1Char(' ') + text;
        if (std::this_thread::get_id() == ui_thread) {
            if (tab) {
                tab->add_log_line(line, status, false);
            }
            return;
        }
        // Counted before it is posted: the other way round, the work could run first and take away
        // a line not yet counted.
        in_flight->fetch_add(1);
        poster->post([tab, in_flight, line = std::move(line), status = std::move(status)] {
            // fetch_sub returns the count before the subtraction. With three lines waiting it
            // gives 3, 2 and 1, so the first two are held back and the third writes all three. It
            // comes before the test of `tab`, so the count stays right even when the tab is gone.
            const bool more_coming = in_flight->fetch_sub(1) > 1;
            if (tab) {
                tab->add_log_line(line, status, more_coming);
            }
        });
    };
}

void ServerTab::log_server(const std::string& message) { log_sink_(message); }

// Collects a line and writes the batch out unless more are on their way. The status bar has room
// for one line, so a newer status replaces the one before it.
void ServerTab::add_log_line(const QString& line, const QString& status, bool more_coming) {
    pending_lines_ += line;
    ++pending_count_;
    pending_status_ = status;
    // A flood that never lets up still shows, a log's worth at a time.
    if (!more_coming || pending_count_ >= LOG_KEPT_LINES) {
        show_pending_lines();
    }
}

void ServerTab::show_pending_lines() {
    // Reporter::show calls this ahead of each change, often with nothing waiting; returning here
    // leaves the status and the scroll position alone.
    if (pending_count_ == 0) {
        return;
    }
    QTextDocument* document = server_log_->document();
    // characterCount() includes the separator that ends the last block, so the last position is
    // one less: an empty document counts 1 and is appended to at 0.
    const int end = document->characterCount() - 1;
    replace_text(document, end, end, std::exchange(pending_lines_, QString()));
    pending_count_ = 0;
    // Trimmed before scrolling, so that the scroll bar's maximum is that of the shortened text.
    drop_old_lines();
    QScrollBar* scroll = server_log_->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    host_.set_status(std::exchange(pending_status_, QString()));
}

// Cuts the log back to LOG_KEPT_LINES and keeps a first line telling how many were dropped.
// Suppose 5003 lines and no notice yet: 5004 blocks less 1 and 5000 leave 3 to drop, and the
// notice is inserted saying 3. After two more lines there are again 5004 blocks, one of them the
// notice, so 5004 - 1 - 1 - 5000 = 2 are dropped after it and it is rewritten to say 5.
void ServerTab::drop_old_lines() {
    QTextDocument* document = server_log_->document();
    const QTextBlock first = document->firstBlock();
    // Once lines were dropped, the notice is the first line.
    const int notice = dropped_lines_ > 0 ? 1 : 0;
    // The last line ends the text, so an empty block follows it.
    const int excess = document->blockCount() - notice - 1 - LOG_KEPT_LINES;
    if (excess <= 0) {
        return;
    }
    // Runs from the start of one block to the start of another, so whole lines go together with
    // their line breaks.
    replace_text(document, document->findBlockByNumber(notice).position(),
                 document->findBlockByNumber(notice + excess).position(), QString());
    dropped_lines_ += excess;
    const QString new_notice = DROPPED_LINES_TEXT.arg(dropped_lines_);
    if (notice == 1) {
        // `first` is still valid here, because with a notice in place the removal began at the
        // block after it. Its length includes the line break, which the - 1 keeps.
        replace_text(document, 0, first.length() - 1, new_notice);
    } else {
        replace_text(document, 0, 0, new_notice + QLatin1Char('\n'));
    }
}

void ServerTab::browse_folder() {
    // A cancelled chooser returns nothing, and the folder entered before stays.
    if (const std::optional<QString> folder = host_.dialogs().choose_folder()) {
        folder_entry_->setText(*folder);
    }
}

void ServerTab::copy_external_address() {
    const QString address = external_address_entry_->text();
    if (address.isEmpty() || address == NOT_LOOKED_UP || address == LOOKUP_FAILED) {
        host_.dialogs().warning(QStringLiteral("警告"),
                                QStringLiteral("STUN情報が取得できていません"));
        return;
    }
    copy_address(address, QStringLiteral("グローバルアドレスをコピーしました"));
}

void ServerTab::copy_local_address() {
    const QString address = local_address_entry_->text();
    if (address == NOT_STARTED) {
        return;
    }
    copy_address(address, QStringLiteral("ローカルアドレスをコピーしました"));
}

void ServerTab::copy_tunnel_address() {
    const QString address = tunnel_address_entry_->text();
    // The button is disabled while the placeholder stands; this test keeps the placeholder off the
    // clipboard if the method is called some other way.
    if (address == NOT_STARTED) {
        return;
    }
    copy_address(address, QStringLiteral("外部接続アドレスをコピーしました"));
}

void ServerTab::copy_address(const QString& address, const QString& copied) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(address);
    // The status is set first, since the dialog may hold up this method until the user closes it.
    host_.set_status(QLatin1Char(' ') + copied);
    host_.dialogs().information(QStringLiteral("完了"), copied);
}

// Reads the whole form, then checks it field by field; the first check that fails shows its error
// and returns with nothing changed. It replaces session_ without stopping an old one, so it must
// not be called while a session runs. The disabled start button and the test in the Enter handler
// see to that.
void ServerTab::start_server() {
    const QString folder = folder_entry_->text();
    const QString password = password_entry_->text();
    const QString port_text = port_entry_->text();
    const bool use_password = use_password_check_->isChecked();
    const bool use_ipban = use_ipban_check_->isChecked();
    const bool use_discovery = use_discovery_check_->isChecked();

    const auto refuse = [this](const QString& text) {
        host_.dialogs().error(QStringLiteral("エラー"), text);
    };
    if (folder.isEmpty()) {
        refuse(QStringLiteral("共有フォルダを指定してください"));
        return;
    }
    // An empty password is accepted when the option is off.
    if (use_password && password.isEmpty()) {
        refuse(QStringLiteral("パスワードを入力してください"));
        return;
    }
    const std::filesystem::path folder_path = path_from_utf8(folder.toStdString());
    // With an error code exists() does not throw; a path that cannot be looked up gives false and
    // is reported as missing.
    std::error_code unreadable;
    if (!std::filesystem::exists(folder_path, unreadable)) {
        refuse(QStringLiteral("フォルダが存在しません:\n") + folder);
        return;
    }
    const std::optional<long long> number = read_whole_number(port_text);
    // The range is what makes the cast to 16 bits below exact: "0" and "65536" are refused here.
    // `!number` comes first, as an empty optional must not be read.
    if (!number || *number < 1 || *number > 65535) {
        refuse(QStringLiteral("無効なポート番号: ") + port_text);
        return;
    }

    // Raised before the Reporter is made, so that it carries the new number and late reports of
    // earlier runs no longer match.
    ++runs_;
    session_ = SharingSession::start(SharingSettings{.folder = folder_path,
                                                     .password = password.toStdString(),
                                                     .port = static_cast<std::uint16_t>(*number),
                                                     .use_password = use_password,
                                                     .use_ipban = use_ipban,
                                                     .use_discovery = use_discovery},
                                     std::make_shared<Reporter>(*this, runs_),
                                     host_.shared_discovery(), seams_);

    // Whatever the start-up will bring: only a stop makes way for a new start.
    start_btn_->setEnabled(false);
    stop_btn_->setEnabled(true);
    set_form_editable(false);
    blocked_timer_->start();
}

// Brings the list in line with the server's blocked addresses; without a session it becomes empty.
// It compares before it rebuilds, so a tick that finds nothing new leaves the user's selection
// alone.
void ServerTab::show_blocked() {
    QStringList blocked;
    if (session_) {
        for (const std::string& address : session_->server()->blocked_addresses()) {
            blocked.append(QString::fromStdString(address));
        }
    }
    QStringList shown;
    for (int i = 0; i < blocked_list_->count(); ++i) shown.append(blocked_list_->itemText(i));
    if (blocked != shown) {
        const QString chosen = blocked_list_->currentText();
        blocked_list_->clear();
        blocked_list_->addItems(blocked);
        // Keeps the chosen address if it is still blocked. If it is gone, indexOf gives -1 and max
        // turns that into 0, the first row.
        blocked_list_->setCurrentIndex(std::max(0, static_cast<int>(blocked.indexOf(chosen))));
    }
    blocked_list_->setEnabled(!blocked.isEmpty());
    unblock_button_->setEnabled(!blocked.isEmpty());
}

void ServerTab::unblock_selected() {
    if (session_ && blocked_list_->count() > 0) {
        session_->server()->unblock(blocked_list_->currentText().toStdString());
    }
    // Refreshes at once instead of leaving the freed address in the list until the next tick.
    show_blocked();
}

// The entries become read-only so that their text can still be selected; a button or check box has
// no such state and is disabled instead.
void ServerTab::set_form_editable(bool editable) {
    for (QLineEdit* field : {folder_entry_, password_entry_, port_entry_}) {
        field->setReadOnly(!editable);
    }
    // The element type is spelled out because the list mixes pointers to different widget classes.
    for (QWidget* control : std::initializer_list<QWidget*>{
             browse_button_, use_password_check_, use_ipban_check_, use_discovery_check_}) {
        control->setEnabled(editable);
    }
}

// After a stop session_ is null, so nothing matches. After a stop and a new start, a late report
// of run 1 meets runs_ at 2 and is dropped.
bool ServerTab::shows(std::uint64_t run) const { return session_ && run == runs_; }

// No address means the lookup failed; the text then shown is one that copy_external_address
// refuses to copy.
void ServerTab::show_external_address(const std::optional<MappedAddress>& address) {
    external_address_entry_->setText(
        address
            ? QStringLiteral("%1:%2").arg(QString::fromStdString(address->ip)).arg(address->port)
            : LOOKUP_FAILED);
}

void ServerTab::show_local_address(const QString& address) {
    local_address_entry_->setText(address);
    copy_local_button_->setEnabled(true);
}

// Ends a start-up either way: `serving` fills in the tunnel's address and leaves the session
// running, while any other outcome stops it and shows the advice. It runs on the UI thread through
// Reporter::show, for the current run.
void ServerTab::show_outcome(StartupOutcome outcome, const PublicAddress& tunnel,
                             const std::string& advice) {
    if (outcome == StartupOutcome::serving) {
        const QString host = QString::fromStdString(tunnel.host);
        const QString port = QString::fromStdString(tunnel.port);
        // The address is whatever answered on the agent's port.
        host_.set_status(SERVING_TEXT.arg(shown_text(tunnel.host), shown_text(tunnel.port)));
        tunnel_address_entry_->setText(host + QLatin1Char(':') + port);
        copy_tunnel_button_->setEnabled(true);
        return;
    }
    // A start that failed holds nothing: its port is freed, it is no longer
    // announced, and the form is there to mend what the advice says.
    stop_server();
    // Set after stop_server, because a line logged on this thread during the stop would put its
    // own text in the status bar.
    host_.set_status(outcome == StartupOutcome::tunnel_failed ? TUNNEL_FAILED_TEXT : FAILED_TEXT);
    host_.dialogs().error(QStringLiteral("サーバー起動失敗"), shown_text(advice));
}

// Also works without a session: it then skips the stop and just puts the buttons, form and list
// into their idle state.
void ServerTab::stop_server() {
    // Forgotten first: whatever it still reports from now on is not shown.
    if (const std::shared_ptr<SharingSession> session = std::exchange(session_, nullptr)) {
        // The local pointer keeps the session alive through this call, though session_ is already
        // null.
        session->stop();
        reset_addresses();
    }
    start_btn_->setEnabled(true);
    stop_btn_->setEnabled(false);
    set_form_editable(true);
    blocked_timer_->stop();
    // The timer no longer ticks, so the list is emptied by this call; session_ has to be null by
    // now for that.
    show_blocked();
}

// Puts back the placeholders the copy methods test for and disables the two buttons that wait for
// an address.
void ServerTab::reset_addresses() {
    external_address_entry_->setText(NOT_LOOKED_UP);
    local_address_entry_->setText(NOT_STARTED);
    copy_local_button_->setEnabled(false);
    tunnel_address_entry_->setText(NOT_STARTED);
    copy_tunnel_button_->setEnabled(false);
}

}  // namespace zok
