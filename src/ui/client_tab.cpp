/*
 * Runs the tab that finds servers, lists a server's files and downloads them. The user's actions
 * check their input and then start one job at a time: begin_job marks the tab busy and numbers the
 * job, and end_job puts the controls back to rest. Jobs and the peer search report from outside
 * the UI thread, so their reports go through the poster and carry a job or search number by which
 * stale ones are dropped. The listing kept from the last connection is what both kinds of download
 * choose their files from.
 */
#include "ui/client_tab.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <iterator>
#include <numeric>
#include <system_error>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/path_text.h"
#include "client/client_settings.h"
#include "client/guarded_files.h"
#include "client/listing_job.h"
#include "discovery/local_network_discovery.h"
#include "net/address_text.h"
#include "ui/batch_texts.h"
#include "ui/dialogs.h"
#include "ui/failure_advice.h"
#include "ui/look.h"
#include "ui/name_order.h"
#include "ui/number_reading.h"
#include "ui/shown_text.h"
#include "ui/tab_host.h"
#include "ui/ui_poster.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

using namespace std::chrono_literals;

// Also the time after which the status line says the search is over, whether or not a peer was
// found.
constexpr int SEARCH_MILLISECONDS = 10000;
// The bar counts the batch's bytes in these steps.
constexpr int PROGRESS_STEPS = 1000;
// Long enough for a cancelled job to close its connection and remove its
// partial file; short enough that the program still ends within a second.
constexpr auto CLOSE_WAIT = 500ms;

QString text_of(const std::string& text) { return QString::fromStdString(text); }

std::filesystem::path path_of(const QString& text) { return path_from_utf8(text.toStdString()); }

// Measures a temporary row, so it works on a list that is still empty. The list is polished first,
// because the style can change the font that sets the row height. With rows of 16 pixels and a
// frame of 1, three rows give 3 * 16 + 2 * 1 = 50.
void set_rows_high(QListWidget* list, int rows) {
    list->ensurePolished();
    list->addItem(QStringLiteral("0"));
    const int row = list->sizeHintForRow(0);
    // takeItem gives the item up to the caller, so it has to be deleted here.
    delete list->takeItem(0);
    list->setMinimumHeight(row * rows + 2 * list->frameWidth());
}

// "{name}  ({megabytes} MB)"
QString file_row(const std::string& name, double size) {
    // A megabyte is 1024 * 1024 bytes here: 1572864 bytes are shown as "1.50 MB".
    const double megabytes = size / 1048576.0;
    return shown_text(name) + QStringLiteral("  (%1 MB)").arg(QString::asprintf("%.2f", megabytes));
}

// The whole entries in the order of their names as people read them; the
// rest stay behind them.
void sort_by_name(Listing& listing) {
    // Sorts positions rather than the entries themselves, then moves each entry once into its
    // place. With the names b, a, c and `whole` at 2, the order becomes 1, 0 and the result a, b,
    // c, where c keeps its place whatever its name is.
    std::vector<std::size_t> order(listing.whole);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&listing](std::size_t a, std::size_t b) {
        // Entries below `whole` must have a name, as it is read without a check; that is why the
        // rest are kept out of the sort.
        return in_name_order(*listing.entries[a].name, *listing.entries[b].name);
    });
    std::vector<ListedFile> sorted;
    sorted.reserve(listing.entries.size());
    for (const std::size_t at : order) sorted.push_back(std::move(listing.entries[at]));
    std::move(listing.entries.begin() + static_cast<std::ptrdiff_t>(listing.whole),
              listing.entries.end(), std::back_inserter(sorted));
    listing.entries = std::move(sorted);
}

// "{count}件  合計 {megabytes} MB" of the whole entries.
QString summary_of(const Listing& listing) {
    // Adds up in double, the type that file_row takes for a size as well. Each entry below `whole`
    // must have its size.
    double bytes = 0;
    for (std::size_t at = 0; at < listing.whole; ++at) bytes += *listing.entries[at].size;
    return QStringLiteral("%1件  合計 %2 MB")
        .arg(listing.whole)
        .arg(QString::asprintf("%.1f", bytes / 1048576.0));
}

// A row for each whole entry of the listing.
QStringList rows_of(const Listing& listing) {
    // Row n is made from entry n. selected_files relies on this to get from a selected row back to
    // its file, so the listing must be sorted before this runs and must not be reordered
    // afterwards.
    QStringList rows;
    rows.reserve(static_cast<qsizetype>(listing.whole));
    for (std::size_t at = 0; at < listing.whole; ++at) {
        const ListedFile& entry = listing.entries[at];
        rows.append(file_row(*entry.name, *entry.size));
    }
    return rows;
}

// P2PClient takes an int; every number beyond it is as invalid a port as
// the nearest one it can hold.
int clamped_port(long long port) {
    // 70000 passes through unchanged, while 5000000000 becomes INT_MAX instead of wrapping round
    // to a number that might look like a usable port.
    return static_cast<int>(std::clamp<long long>(port, INT_MIN, INT_MAX));
}

}  // namespace

// Wraps `show` in a callback that a job can call from its own thread. The arguments are copied
// into the posted work, since the job's own objects may be gone by the time it runs. Whether the
// job is still running is asked on the UI thread, just before `show`, so a report that was already
// queued when its job ended is dropped. Neither lambda is mutable, so `show` has to be callable as
// const.
template <typename Show>
auto ClientTab::for_job(std::uint64_t job, Show show) {
    return [poster = poster_, tab = this, job, show = std::move(show)](const auto&... args) {
        poster->post([tab, job, show, args...] {
            if (tab->is_running(job)) {
                show(*tab, args...);
            }
        });
    };
}

// The poster is kept as a shared pointer of the tab's own, because callbacks copy it and may use
// it after the tab is gone.
ClientTab::ClientTab(TabHost& host, LocalPortSource local_port)
    : host_(host), poster_(host.poster()), local_port_(std::move(local_port)) {
    auto* column = look::tab_panel(this, QStringLiteral("client_tab"));
    column->addWidget(make_connection_frame());
    column->addWidget(make_discovery_frame());
    // The stretch factor of 1 gives this frame the spare height; the other rows have none.
    column->addWidget(make_files_frame(), 1);
    column->addLayout(make_action_row());
}

// Builds the entries that connect_to_server, download and settings read later. Nothing is stored
// as the user types: each action takes the text as it stands at that moment.
QWidget* ClientTab::make_connection_frame() {
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" 接続設定 "), this);
    QVBoxLayout* rows = look::form_rows(frame);

    QHBoxLayout* address = look::form_row();
    global_ip_entry_ = look::entry(frame);
    address->addWidget(look::label_for(QStringLiteral("グローバルIP"), global_ip_entry_));
    look::set_width_in_digits(global_ip_entry_, 20);
    address->addWidget(global_ip_entry_);
    address->addSpacing(10);
    global_port_entry_ = look::entry(frame);
    // The port servers start with.
    global_port_entry_->setText(QStringLiteral("9999"));
    QLabel* port_label = look::label_for(QStringLiteral("ポート"), global_port_entry_);
    port_label->setContentsMargins(0, 0, 5, 0);
    address->addWidget(port_label);
    look::set_width_in_digits(global_port_entry_, 10);
    address->addWidget(global_port_entry_);
    address->addSpacing(10);
    connect_button_ =
        look::coloured_button(QStringLiteral("接続"), look::BLUE, frame, look::BUTTON_CHARACTERS);
    connect(connect_button_, &QPushButton::clicked, this, &ClientTab::connect_to_server);
    address->addWidget(connect_button_);
    address->addStretch(1);
    rows->addLayout(address);

    QHBoxLayout* password = look::form_row();
    client_password_entry_ = look::masked_entry(frame);
    password->addWidget(look::label_for(QStringLiteral("パスワード"), client_password_entry_));
    password->addWidget(client_password_entry_, 1);
    password->addSpacing(10);
    client_use_password_var_ = look::check_button(QStringLiteral("パスワード使用"), frame);
    // Ticked before the signal is connected, so this does not reach the password entry; only later
    // changes do.
    client_use_password_var_->setChecked(true);
    // Unticked, no password is sent, so none can be typed.
    connect(client_use_password_var_, &QCheckBox::toggled, client_password_entry_,
            &QWidget::setEnabled);
    password->addWidget(client_use_password_var_);
    rows->addLayout(password);

    // "HOST:PORT" as the server tab copies it, pasted whole.
    connect(global_ip_entry_, &QLineEdit::editingFinished, this,
            &ClientTab::take_handed_over_address);
    // Enter in any of these fields does the same as the connect button. The button is not disabled
    // during a job, so connect_to_server itself turns away a second request.
    for (QLineEdit* field : {global_ip_entry_, global_port_entry_, client_password_entry_}) {
        connect(field, &QLineEdit::returnPressed, this, &ClientTab::connect_to_server);
    }
    // Tab goes from the port straight to the password and only then to the button, although the
    // button stands before the password on the screen.
    setTabOrder(global_ip_entry_, global_port_entry_);
    setTabOrder(global_port_entry_, client_password_entry_);
    setTabOrder(client_password_entry_, connect_button_);
    setTabOrder(connect_button_, client_use_password_var_);
    return frame;
}

// Splits a host and port pasted together into the two entries. When the text does not split, both
// entries stay as they are, so it can be called at any time.
void ClientTab::take_handed_over_address() {
    const std::optional<HostAndPort> address =
        split_host_and_port(global_ip_entry_->text().trimmed().toStdString());
    if (address) {
        global_ip_entry_->setText(QString::fromStdString(address->host));
        global_port_entry_->setText(QString::fromStdString(address->port));
    }
}

// Builds the search button and the list of peers found. The rows are plain text that
// on_peer_double_click takes apart again, so no address is stored beside them.
QWidget* ClientTab::make_discovery_frame() {
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" LAN内ピア発見 "), this);
    QVBoxLayout* rows = look::form_rows(frame);

    QHBoxLayout* search = look::form_row();
    search_button_ = look::coloured_button(QStringLiteral("ピアを検索"), look::ORANGE, frame);
    connect(search_button_, &QPushButton::clicked, this, &ClientTab::discover_peers);
    search->addWidget(search_button_);
    search->addSpacing(10);
    auto* hint = new QLabel(
        QStringLiteral("同一LAN内のZOKサーバーを自動検出（ダブルクリックで自動入力）"), frame);
    hint->setObjectName(QStringLiteral("peer_hint"));
    hint->setTextFormat(Qt::PlainText);
    hint->setFont(look::ui_font(8));
    hint->setStyleSheet(look::text_style("QLabel", look::HINT_COLOR, look::PANEL_COLOR));
    search->addWidget(hint);
    search->addStretch(1);
    rows->addLayout(search);

    QHBoxLayout* peers = look::form_row({10, 0, 10, 8});
    peer_listbox_ = look::list(frame);
    set_rows_high(peer_listbox_, 3);
    // With the maximum equal to the minimum the list stays three rows high, and the file list gets
    // the room instead.
    peer_listbox_->setMaximumHeight(peer_listbox_->minimumHeight());
    // Mouse events of an item view arrive at its viewport, so a filter on the list itself would
    // not see the double click.
    peer_listbox_->viewport()->installEventFilter(this);
    peers->addWidget(peer_listbox_);
    rows->addLayout(peers);
    return frame;
}

QWidget* ClientTab::make_files_frame() {
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" ファイル一覧 "), this);
    auto* rows = new QVBoxLayout(frame);
    rows->setContentsMargins(5, 5, 5, 5);
    file_listbox_ = look::list(frame);
    // Lets the user pick ranges and single rows together, which is why selected_files deals with
    // many rows in any order.
    file_listbox_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Every row is one line of one font; measuring each row of a long
    // listing instead would keep the window waiting for seconds.
    file_listbox_->setUniformItemSizes(true);
    // It gives way first on a small screen.
    set_rows_high(file_listbox_, 2);
    rows->addWidget(file_listbox_);
    rows->addLayout(make_progress_row(frame));
    return frame;
}

// Builds the bar, its text and the cancel button, which begin_job and end_job switch between busy
// and resting.
QLayout* ClientTab::make_progress_row(QWidget* parent) {
    QHBoxLayout* row = look::form_row({0, 5, 0, 0});
    progress_bar_ = new QProgressBar(parent);
    progress_bar_->setFont(look::ui_font(9));
    progress_bar_->setRange(0, PROGRESS_STEPS);
    progress_bar_->setValue(0);
    progress_bar_->setAccessibleName(QStringLiteral("進行状況"));
    row->addWidget(progress_bar_, 1);
    row->addSpacing(10);
    progress_label_ = new QLabel(parent);
    progress_label_->setObjectName(QStringLiteral("progress_label"));
    progress_label_->setTextFormat(Qt::PlainText);
    progress_label_->setFont(look::ui_font(9));
    progress_label_->setStyleSheet(look::text_style("QLabel", look::TEXT_COLOR, look::PANEL_COLOR));
    // Room for "999/999  999.9 MB/s  残り 99:59", so the bar keeps its width.
    progress_label_->setMinimumWidth(
        QFontMetrics(progress_label_->font())
            .horizontalAdvance(QStringLiteral("999/999  999.9 MB/s  残り 99:59")));
    row->addWidget(progress_label_);
    row->addSpacing(10);
    cancel_button_ =
        new Win98Button(parent, {.text = QStringLiteral("中止"), .width = look::BUTTON_CHARACTERS});
    // There is nothing to cancel until begin_job enables it.
    cancel_button_->setEnabled(false);
    connect(cancel_button_, &QPushButton::clicked, this, &ClientTab::cancel_job);
    row->addWidget(cancel_button_);
    return row;
}

QLayout* ClientTab::make_action_row() {
    QHBoxLayout* row = look::form_row({0, 0, 0, 0});
    save_entry_ = look::entry(this);
    // Only a first suggestion: the entry can be edited, and checked_save_folder looks at whatever
    // it holds when a download starts.
    save_entry_->setText(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    row->addWidget(look::label_for(QStringLiteral("保存先"), save_entry_));
    row->addWidget(save_entry_, 1);
    row->addSpacing(5);
    browse_button_ =
        new Win98Button(this, {.text = QStringLiteral("参照"), .width = look::BUTTON_CHARACTERS});
    connect(browse_button_, &QPushButton::clicked, this, &ClientTab::browse_save_folder);
    row->addWidget(browse_button_);
    row->addSpacing(10);
    download_button_ = look::coloured_button(QStringLiteral("選択ダウンロード"), look::GREEN, this);
    connect(download_button_, &QPushButton::clicked, this, &ClientTab::download_file);
    row->addWidget(download_button_);
    row->addSpacing(5);
    download_all_button_ =
        look::coloured_button(QStringLiteral("全てダウンロード"), look::ORANGE, this);
    connect(download_all_button_, &QPushButton::clicked, this, &ClientTab::download_all_files);
    row->addWidget(download_all_button_);
    return row;
}

bool ClientTab::eventFilter(QObject* watched, QEvent* event) {
    // The press before a double click has already selected the row.
    if (watched == peer_listbox_->viewport() && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        on_peer_double_click();
    }
    // Hands the event on after acting on it, so the list still handles the double click in its own
    // way.
    return QWidget::eventFilter(watched, event);
}

void ClientTab::browse_save_folder() {
    // When the user backs out of the dialog there is no folder, and the entry keeps its text.
    if (const std::optional<QString> folder = host_.dialogs().choose_folder()) {
        save_entry_->setText(*folder);
    }
}

void ClientTab::discover_peers() {
    peer_listbox_->clear();
    // A new number makes reports from earlier searches stale: one that is already queued would
    // otherwise add its row to the list just cleared.
    const std::uint64_t search = ++search_;
    host_.set_status(QStringLiteral(" ピアを検索中..."));
    // The listening thread may still be reporting while the window goes, so
    // the callback holds only what outlives the window; the tab is touched
    // on the UI thread alone, by work the poster drops once the window closes.
    host_.shared_discovery()->start_listen(
        [poster = poster_, tab = this, search](const std::string& ip, int port,
                                               std::optional<std::string> external_ip,
                                               std::optional<int> external_port) {
            report_peer(poster, tab, search, ip, port, external_ip, external_port);
        });
    // Each press ends listening 10 seconds after itself, even when a later
    // press started the run that is listening then.
    QTimer::singleShot(SEARCH_MILLISECONDS, this, [this] {
        // The tab is the timer's context object, so the timer does nothing once the tab has been
        // destroyed.
        host_.shared_discovery()->stop_listen();
        host_.set_status(QStringLiteral(" 検索完了"));
    });
}

// Reports a peer under the number of the current search, so its row appears unless another search
// begins before the posted work runs.
void ClientTab::on_peer_found(const std::string& ip, int port,
                              std::optional<std::string> external_ip,
                              std::optional<int> external_port) {
    report_peer(poster_, this, search_, ip, port, external_ip, external_port);
}

// May run on the listening thread: it builds the texts from its arguments alone and only passes
// the tab pointer on. The tab is first used inside the posted work, where show_peer checks the
// search number.
void ClientTab::report_peer(const std::shared_ptr<UiPoster>& poster, ClientTab* tab,
                            std::uint64_t search, const std::string& ip, int port,
                            const std::optional<std::string>& external_ip,
                            std::optional<int> external_port) {
    // An external address may come without a port, and the row then ends in "None".
    const auto number = [](std::optional<int> value) {
        return value ? QString::number(*value) : QStringLiteral("None");
    };
    const QString lan = text_of(ip) + QLatin1Char(':') + QString::number(port);
    // on_peer_double_click cuts the row at " |" and removes "LAN: ", so these marks must change in
    // both places together.
    QString row = QStringLiteral("LAN: ") + lan;
    if (external_ip && !external_ip->empty()) {
        row += QStringLiteral(" | 外部: ") + text_of(*external_ip) + QLatin1Char(':') +
               number(external_port);
    }
    const QString status = QStringLiteral(" ピア発見: ") + lan;
    poster->post([tab, search, row, status] { tab->show_peer(search, row, status); });
}

void ClientTab::show_peer(std::uint64_t search, const QString& row, const QString& status) {
    // The peer belongs to a search that a later press has replaced, so neither the list nor the
    // status may change.
    if (search != search_) {
        return;
    }
    peer_listbox_->addItem(shown_text(row));
    host_.set_status(shown_text(status));
}

void ClientTab::on_peer_double_click() {
    const QList<QListWidgetItem*> selected = peer_listbox_->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    // The address the announcement came from, where a LAN peer is reached.
    // The public address after it is only shown: anyone on the LAN may
    // announce any, and connecting there would hand it the password.
    const QString address = selected.first()
                                ->text()
                                .section(QStringLiteral(" |"), 0, 0)
                                .remove(QStringLiteral("LAN: "));
    const QStringList pieces = address.split(QLatin1Char(':'));
    // Only a host and a port with a single colon between them are filled in; with any other number
    // of pieces both entries keep their text.
    if (pieces.size() == 2) {
        global_ip_entry_->setText(pieces[0]);
        global_port_entry_->setText(pieces[1]);
    }
}

// Checks the entries, then starts a job that fetches the server's file list. Each failed check
// tells the user and returns before begin_job, so the tab is not left busy. The job ends in one of
// three reports, listed, failed or cancelled, and the handler of each calls end_job.
void ClientTab::connect_to_server() {
    if (busy_) {
        return;
    }
    // Done here as well, so that connecting does not depend on the entry's editingFinished having
    // come first.
    take_handed_over_address();
    const QString ip = global_ip_entry_->text();
    const QString port_text = global_port_entry_->text();
    const QString password = client_password_entry_->text();
    const bool use_password = client_use_password_var_->isChecked();

    const QString error_title = QStringLiteral("エラー");
    if (ip.isEmpty() || port_text.isEmpty()) {
        host_.dialogs().error(error_title, QStringLiteral("IPとポートを入力してください"));
        return;
    }
    // An empty password is turned away only while the box is ticked; unticked, the text in the
    // entry does not matter.
    if (use_password && password.isEmpty()) {
        host_.dialogs().error(error_title, QStringLiteral("パスワードを入力してください"));
        return;
    }
    const std::optional<long long> port = read_whole_number(port_text);
    if (!port) {
        host_.dialogs().error(error_title, QStringLiteral("無効なポート番号"));
        return;
    }

    // Uses the number before settings() clamps it, so that the messages name the port the user
    // asked for.
    const QString server = ip + QLatin1Char(':') + QString::number(*port);
    host_.set_status(QStringLiteral(" 接続中: ") + server);
    // The number must exist before the job starts, since all of its callbacks are made with it.
    const std::uint64_t job = begin_job();
    // Sorted and made into rows on the job's thread: a long listing has many.
    const auto show =
        for_job(job, [server](ClientTab& tab, const Listing& listing, const QStringList& rows) {
            tab.show_listing(server, listing, rows);
        });
    job_ = ListingJob::start(
        settings(ip, *port),
        {.listed =
             [show](Listing listing) {
                 // Sorting comes first, so that the rows and the entries sent along with them are
                 // in the same order.
                 sort_by_name(listing);
                 show(listing, rows_of(listing));
             },
         .failed = for_job(job,
                           [server](ClientTab& tab, const FailureReport& failure) {
                               tab.show_listing_failure(server, failure);
                           }),
         .cancelled = for_job(job, [](ClientTab& tab) { tab.show_listing_cancelled(); })});
}

void ClientTab::show_listing(const QString& server, const Listing& listing,
                             const QStringList& rows) {
    // Set before end_job, which writes this summary into the progress label; the other way round,
    // the label would show the summary of the previous listing.
    listing_summary_ = summary_of(listing);
    end_job();
    file_listbox_->clear();
    // Keeps all entries, also those past `whole` that have no row. They stand behind the others,
    // so row numbers still fit.
    listing_ = listing.entries;
    file_listbox_->addItems(rows);
    // A listing can bring entries and a failure at once. What arrived stays in the list and can be
    // downloaded, but the user gets the error instead of the success message.
    if (listing.failure) {
        show_connection_error(server, *listing.failure);
        return;
    }
    const QString count = QString::number(listing.entries.size());
    host_.set_status(QStringLiteral(" 接続成功: %1ファイル").arg(count));
    host_.dialogs().information(QStringLiteral("接続成功"),
                                QStringLiteral("%1\n\n%2個のファイル").arg(server, count));
}

// The list, its entries and its summary are left alone, so files from an earlier connection can
// still be chosen after a failed one.
void ClientTab::show_listing_failure(const QString& server, const FailureReport& failure) {
    end_job();
    show_connection_error(server, failure);
}

void ClientTab::show_connection_error(const QString& server, const FailureReport& failure) {
    host_.set_status(QStringLiteral(" 接続失敗"));
    // All three texts go in with one call, so a "%2" inside an error text is not replaced by the
    // next argument.
    QString text = QStringLiteral("サーバー: %1\n\nエラー: %2\n%3")
                       .arg(server, shown_text(failure.kind), shown_text(failure.text));
    if (const QString advice = failure_advice(failure); !advice.isEmpty()) {
        text += QStringLiteral("\n\n") + advice;
    }
    host_.dialogs().error(QStringLiteral("接続エラー"), text);
}

// Shows the same status as a failure but opens no dialog, as it was the user who stopped the job.
void ClientTab::show_listing_cancelled() {
    end_job();
    host_.set_status(QStringLiteral(" 接続失敗"));
}

// Gives a folder that can be used, or nothing once the user has been told why or has declined. The
// caller only has to stop on nothing and needs no message of its own.
std::optional<std::filesystem::path> ClientTab::checked_save_folder() {
    const QString text = save_entry_->text();
    if (text.isEmpty()) {
        host_.dialogs().error(QStringLiteral("エラー"), QStringLiteral("保存先を指定してください"));
        return std::nullopt;
    }
    const std::filesystem::path folder = path_of(text);
    std::error_code error;
    // With an error code given, a failed lookup does not throw; it counts as not there and leads
    // to the question below.
    if (std::filesystem::exists(folder, error)) {
        return folder;
    }
    // A folder typed by hand that is not there yet is made on the user's say.
    if (!host_.dialogs().ask_yes_no(
            QStringLiteral("確認"),
            QStringLiteral("保存先のフォルダがありません。作成しますか?\n\n%1").arg(text))) {
        return std::nullopt;
    }
    // Makes missing parent folders too. On success it clears `error`, so anything left by the
    // lookup above does not count as a failure here.
    std::filesystem::create_directories(folder, error);
    if (error) {
        host_.dialogs().error(QStringLiteral("エラー"),
                              QStringLiteral("保存先を作成できませんでした:\n%1\n\n%2")
                                  .arg(text, QString::fromStdString(error.message())));
        return std::nullopt;
    }
    return folder;
}

// Reads the password and its tick box when called, so the job works from a copy and later typing
// does not affect it. The host and port come from the caller, which has already checked the port.
ClientSettings ClientTab::settings(const QString& ip, long long port) const {
    return {.host = ip.toStdString(),
            .port = clamped_port(port),
            .password = client_password_entry_->text().toStdString(),
            .use_password = client_use_password_var_->isChecked(),
            .local_port = local_port_};
}

// Puts the tab in its busy state and gives the job a number of its own. Call it only after all
// checks have passed, because from here on it takes a call to end_job to let the user start
// anything else.
std::uint64_t ClientTab::begin_job() {
    busy_ = true;
    // A range from 0 to 0 makes the bar show activity without an amount, as nothing is known yet
    // about how much there is to do.
    progress_bar_->setRange(0, 0);
    progress_label_->clear();
    cancel_button_->setEnabled(true);
    return ++job_number_;
}

// Brings the tab back to rest, whatever way the job ended. The handlers of a job's end call it
// before they open a dialog, so the bar and the cancel button are already at rest while the
// message is up.
void ClientTab::end_job() {
    busy_ = false;
    job_.reset();
    batch_.reset();
    progress_bar_->setRange(0, PROGRESS_STEPS);
    progress_bar_->setValue(0);
    // The summary of the listing takes the place of the progress text again; before the first
    // listing there is none to show.
    progress_label_->setText(listing_summary_);
    cancel_button_->setEnabled(false);
}

// Only asks the job to stop. The tab stays busy until the job reports its end, and that report is
// what calls end_job.
void ClientTab::cancel_job() {
    if (job_) {
        job_->cancel();
    }
}

// Stops a running job at once instead of waiting for its report. This holds up the calling thread
// for as long as the job takes to end, but no longer than CLOSE_WAIT.
void ClientTab::close_jobs() {
    if (!job_) {
        return;
    }
    job_->cancel();
    job_->wait_ended(CLOSE_WAIT);
    // Moves on to an unused number, so that reports the stopped job has already posted do not open
    // dialogs or change the tab.
    ++job_number_;
    end_job();
}

// Fixes `all` and the folder's text when the batch starts. The final message therefore names the
// folder the files went to, even if the entry has been edited in the meantime.
DownloadBatch::Events ClientTab::batch_events(std::uint64_t job, bool all,
                                              const QString& save_text) {
    return {.attempt = for_job(job,
                               [all](ClientTab& tab, const DownloadBatch::Position& position) {
                                   tab.show_attempt(all, position);
                               }),
            .progress = for_job(job,
                                [](ClientTab& tab, const DownloadBatch::Progress& progress) {
                                    tab.show_progress(progress);
                                }),
            .finished =
                for_job(job,
                        [all, save_text](ClientTab& tab, const DownloadBatch::Outcome& outcome) {
                            tab.show_finished(all, save_text, outcome);
                        }),
            .unanswered = for_job(job, [](ClientTab& tab) { tab.ask_to_go_on(); })};
}

void ClientTab::ask_to_go_on() {
    // The tab holds this batch weakly; locking it keeps it alive while the question is open, even
    // if job_ is reset meanwhile.
    const std::shared_ptr<DownloadBatch> batch = batch_.lock();
    if (!batch) {
        return;
    }
    // The batch is given the answer either way, so a "no" reaches it as well.
    batch->go_on(host_.dialogs().ask_yes_no(
        QStringLiteral("確認"),
        QStringLiteral("サーバーが応答しません(%1個のファイルが続けて接続できませんでした)。\n\n"
                       "残りのファイルのダウンロードを続けますか?")
            .arg(DownloadBatch::UNANSWERED_IN_A_ROW)));
}

// For a whole listing the status shows the place in the batch: index 2 of 7 files reads " [3/7]
// name". For selected files the numbers are instead the current attempt and the most attempts a
// file gets.
void ClientTab::show_attempt(bool all, const DownloadBatch::Position& position) {
    const QString name = shown_text(position.name);
    // The file's place in the batch: with one transfer at a time, as many
    // files as were done before it, plus one.
    host_.set_status(
        all ? QStringLiteral(" [%1/%2] %3").arg(position.index + 1).arg(position.count).arg(name)
            : QStringLiteral(" DL中 (%1/%2): %3")
                  .arg(position.attempt)
                  .arg(DownloadBatch::ATTEMPTS)
                  .arg(name));
}

// Measures progress in bytes where the total is known: 250 of 1000 bytes is a share of 0.25, or
// 250 steps of the bar. When the total is 0 it counts files, so 1 of 4 also gives 250, and with no
// files either the bar is full. The order of the cases keeps both divisions away from zero.
void ClientTab::show_progress(const DownloadBatch::Progress& progress) {
    const double share = progress.bytes_total > 0 ? static_cast<double>(progress.bytes_done) /
                                                        static_cast<double>(progress.bytes_total)
                         : progress.count > 0 ? progress.done / static_cast<double>(progress.count)
                                              : 1.0;
    // Ends the activity display that begin_job started; without a real range the value would not
    // be shown.
    progress_bar_->setRange(0, PROGRESS_STEPS);
    progress_bar_->setValue(static_cast<int>(share * PROGRESS_STEPS));
    const double rate = progress.bytes_per_second;
    // No time can be worked out at a rate of zero. Otherwise 6000000 bytes left at 100000 bytes a
    // second make 60 seconds, shown as "1:00".
    const QString left =
        rate > 0 ? minutes_and_seconds(
                       static_cast<double>(progress.bytes_total - progress.bytes_done) / rate)
                 : QStringLiteral("-:--");
    progress_label_->setText(QStringLiteral("%1/%2  %3 MB/s  残り %4")
                                 .arg(progress.done)
                                 .arg(progress.count)
                                 .arg(rate / 1048576.0, 0, 'f', 1)
                                 .arg(left));
}

// Shows the result of a batch in the status line and in a dialog. A cancelled batch gets its own
// message, which counts the files not reached and leaves out the list of failures.
void ClientTab::show_finished(bool all, const QString& save_text,
                              const DownloadBatch::Outcome& outcome) {
    end_job();
    // Empty when nothing was skipped, so the usual status has no third number.
    const QString skipped_status =
        outcome.skipped > 0 ? QStringLiteral(" %1スキップ").arg(outcome.skipped) : QString();
    if (outcome.cancelled) {
        host_.set_status(QStringLiteral(" ダウンロード中止: %1成功 %2失敗")
                             .arg(outcome.successes)
                             .arg(outcome.failures) +
                         skipped_status);
        host_.dialogs().information(
            QStringLiteral("中止"),
            QStringLiteral("ダウンロードを中止しました\n\n成功: %1\n失敗: %2\n")
                    .arg(outcome.successes)
                    .arg(outcome.failures) +
                skipped_line(outcome) +
                QStringLiteral("未処理: %1\n\n保存先: %2").arg(outcome.unprocessed).arg(save_text));
        return;
    }
    host_.set_status(
        (all ? QStringLiteral(" 全DL完了: %1成功 %2失敗") : QStringLiteral(" 完了: %1成功 %2失敗"))
            .arg(outcome.successes)
            .arg(outcome.failures) +
        skipped_status);
    // `save_text` is put into a text of its own and then joined on, so a "%" in the folder's name
    // cannot disturb the counts.
    const QString counts =
        QStringLiteral("成功: %1\n失敗: %2\n").arg(outcome.successes).arg(outcome.failures) +
        skipped_line(outcome) + QStringLiteral("\n保存先: %1").arg(save_text);
    // The button's action holds its own copy, because `save_text` is a reference and must not be
    // needed after this function returns.
    const QString folder = save_text;
    host_.dialogs().information(
        QStringLiteral("完了"),
        (all ? QStringLiteral("全ファイルDL完了\n\n") + counts : counts) + failed_lines(outcome),
        {.label = QStringLiteral("保存先を開く"),
         .run = [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }});
    // A batch that ended while the user was elsewhere asks for attention.
    if (!isActiveWindow()) {
        QApplication::alert(window());
    }
}

void ClientTab::download_file() { download(false); }

void ClientTab::download_all_files() { download(true); }

// Turns the selected rows into files by way of listing_. Nothing selected gives a warning and no
// value, which makes download stop.
std::optional<std::vector<ListedFile>> ClientTab::selected_files() {
    QList<int> rows;
    for (const QModelIndex& index : file_listbox_->selectionModel()->selectedIndexes()) {
        rows.append(index.row());
    }
    if (rows.isEmpty()) {
        host_.dialogs().warning(QStringLiteral("警告"),
                                QStringLiteral("ファイルを選択してください"));
        return std::nullopt;
    }
    // The selection comes in no fixed order; sorted, the files are downloaded in the order in
    // which the list shows them.
    std::sort(rows.begin(), rows.end());
    // Rows stand for the leading entries of the listing they were made from.
    const std::vector<ListedFile> entries = listing_.value_or(std::vector<ListedFile>{});
    std::vector<ListedFile> files;
    for (const int row : rows) {
        const auto at = static_cast<std::size_t>(row);
        // Keeps one file for each selected row: a row beyond the entries gives an empty ListedFile
        // instead of reading past the end.
        files.push_back(at < entries.size() ? entries[at] : ListedFile{});
    }
    return files;
}

// Returns the kept entries as a copy, including those past `whole` that the list does not show. An
// empty listing is treated like none at all.
std::optional<std::vector<ListedFile>> ClientTab::all_files() {
    if (!listing_ || listing_->empty()) {
        host_.dialogs().warning(QStringLiteral("警告"), QStringLiteral("先に接続してください"));
        return std::nullopt;
    }
    return *listing_;
}

// Asks everything there is to ask before the job begins: which files, which folder, whether to
// take them all, and what to do about guarded files. Each step can end the download, and as
// begin_job comes after them, returning early needs no cleaning up.
void ClientTab::download(bool all) {
    if (busy_) {
        return;
    }
    const std::optional<std::vector<ListedFile>> files = all ? all_files() : selected_files();
    if (!files) {
        return;
    }
    const std::optional<std::filesystem::path> save_folder = checked_save_folder();
    if (!save_folder) {
        return;
    }
    // The text as the user wrote it, for the messages; the batch itself works with the path in
    // `save_folder`.
    const QString save_text = save_entry_->text();
    if (all &&
        !host_.dialogs().ask_yes_no(
            QStringLiteral("確認"),
            QStringLiteral("%1個全てDL?\n\n%2").arg(QString::number(files->size()), save_text))) {
        return;
    }
    const std::optional<long long> port = read_whole_number(global_port_entry_->text());
    if (!port) {
        // Only "選択ダウンロード" names a bad port; "全てダウンロード" stops without a word.
        if (!all) {
            host_.dialogs().error(QStringLiteral("エラー"), QStringLiteral("無効なポート"));
        }
        return;
    }
    // The check for guarded files and the batch must be given the same layout, or the question
    // would name other places than the ones written to.
    const NameLayout layout = all ? NameLayout::tree : NameLayout::flat;
    const std::optional<GuardedFiles> guarded = ask_about_guarded(*save_folder, *files, layout);
    if (!guarded) {
        return;
    }
    // Comes before the start of the batch, whose events are made with this number.
    const std::uint64_t job = begin_job();
    const std::shared_ptr<DownloadBatch> batch =
        DownloadBatch::start(settings(global_ip_entry_->text(), *port), *files, *save_folder,
                             layout, *guarded, batch_events(job, all, save_text));
    // job_ keeps the batch alive and serves cancelling, which works the same for listings; batch_
    // is there for ask_to_go_on, which needs the batch's own type.
    batch_ = batch;
    job_ = batch;
}

// Decides what the batch does with files that would replace something or be hidden. One answer
// covers all of them, and no value means that the user called the download off.
std::optional<GuardedFiles> ClientTab::ask_about_guarded(const std::filesystem::path& save_folder,
                                                         const std::vector<ListedFile>& files,
                                                         NameLayout layout) {
    const std::vector<GuardedFile> guarded = guarded_files(save_folder, files, layout);
    // With nothing asked, whatever turns guarded before its turn is skipped.
    if (guarded.empty()) {
        return GuardedFiles::skip;
    }
    // guarded_question spells out what each button does, so its wording and these cases must
    // change together.
    switch (host_.dialogs().ask_yes_no_cancel(QStringLiteral("確認"), guarded_question(guarded))) {
        case Dialogs::Choice::yes:
            return GuardedFiles::save;
        case Dialogs::Choice::no:
            return GuardedFiles::skip;
        case Dialogs::Choice::cancel:
            break;
    }
    // Reached by cancelling; download then returns without having started a job.
    return std::nullopt;
}

}  // namespace zok
