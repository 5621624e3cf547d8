#include "ui/client_tab.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/p2p_client.h"
#include "client/save_folder.h"
#include "net/failure.h"
#include "protocol/wire_json.h"
#include "ui/look.h"
#include "ui/number_reading.h"
#include "ui/shown_text.h"
#include "ui/ui_poster.h"
#include "ui/win98_button.h"
#include "ui/zok_app.h"

namespace zok {

namespace {

using namespace std::chrono_literals;

constexpr int ATTEMPTS = 3;
constexpr auto PAUSE_AFTER_SUCCESS = 100ms;
constexpr auto PAUSE_AFTER_FAILED_ATTEMPT = 500ms;
constexpr int SEARCH_MILLISECONDS = 10000;

QString text_of(const std::string& text) { return QString::fromStdString(text); }

std::filesystem::path path_of(const QString& text) {
    return std::filesystem::path(QFile::encodeName(text).toStdString());
}

void set_width_in_chars(QLineEdit* entry, int chars) {
    const int digit = QFontMetrics(entry->font()).horizontalAdvance(QLatin1Char('0'));
    // The text margins and the 1-pixel border on each side.
    entry->setFixedWidth(digit * chars + 2 * 2 + 2 * 1);
}

void set_rows_high(QListWidget* list, int rows) {
    list->ensurePolished();
    list->addItem(QStringLiteral("0"));
    const int row = list->sizeHintForRow(0);
    delete list->takeItem(0);
    list->setMinimumHeight(row * rows + 2 * list->frameWidth());
}

QLineEdit* masked_entry(QWidget* parent) {
    QLineEdit* entry = look::entry(parent);
    entry->setEchoMode(QLineEdit::Password);
    entry->setStyleSheet(entry->styleSheet() +
                         QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    return entry;
}

Win98Button* coloured_button(const QString& text, const char* background, QWidget* parent,
                             std::optional<int> width = std::nullopt) {
    return new Win98Button(parent, {.text = text,
                                    .background = QString::fromLatin1(background),
                                    .foreground = QStringLiteral("#FFFFFF"),
                                    .width = width});
}

QHBoxLayout* row_layout(int left, int top, int right, int bottom) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(left, top, right, bottom);
    row->setSpacing(0);
    return row;
}

// "{name}  ({megabytes} MB)"; an entry without a name or a numeric size
// fails, as the listing it came in then does.
QString file_row(const Json& entry) {
    if (!entry.is_object()) {
        throw Failure(TYPE_ERROR, "listing entry is not an object: " + to_wire_json(entry));
    }
    const auto name = entry.find("name");
    if (name == entry.end()) {
        throw Failure(KEY_ERROR, "'name'");
    }
    if (!name->is_string()) {
        throw Failure(TYPE_ERROR, "'name' is not a string: " + to_wire_json(*name));
    }
    const auto size = entry.find("size");
    if (size == entry.end()) {
        throw Failure(KEY_ERROR, "'size'");
    }
    if (!size->is_number()) {
        throw Failure(TYPE_ERROR, "'size' is not a number: " + to_wire_json(*size));
    }
    const double megabytes = size->get<double>() / 1048576.0;
    return shown_text(text_of(name->get<std::string>())) +
           QStringLiteral("  (%1 MB)").arg(QString::asprintf("%.2f", megabytes));
}

// The "name" of a listing entry, when it has one to fetch.
std::optional<std::string> entry_name(const Json& entry) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) {
        return std::nullopt;
    }
    return name->get<std::string>();
}

// P2PClient takes an int; every number beyond it is as invalid a port as
// the nearest one it can hold.
int clamped_port(long long port) {
    return static_cast<int>(std::clamp<long long>(port, INT_MIN, INT_MAX));
}

// Keeps a flag up for as long as it lives.
class BusyScope {
  public:
    explicit BusyScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~BusyScope() { flag_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    bool& flag_;
};

}  // namespace

ClientTab::ClientTab(ZOKApp& app, LocalPortSource local_port)
    : app_(app), poster_(app.poster()), local_port_(std::move(local_port)) {
    auto* column = look::tab_panel(this, QStringLiteral("client_tab"));
    column->addWidget(make_connection_frame());
    column->addWidget(make_discovery_frame());
    column->addWidget(make_files_frame(), 1);
    column->addLayout(make_action_row());
    app_.installEventFilter(this);
}

QWidget* ClientTab::make_connection_frame() {
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" 接続設定 "), this);
    auto* rows = new QVBoxLayout(frame);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    QHBoxLayout* address = row_layout(10, 8, 10, 8);
    address->addWidget(look::field_label(QStringLiteral("グローバルIP"), frame));
    global_ip_entry_ = look::entry(frame);
    set_width_in_chars(global_ip_entry_, 20);
    address->addWidget(global_ip_entry_);
    address->addSpacing(10);
    QLabel* port_label = look::field_label(QStringLiteral("ポート"), frame);
    port_label->setContentsMargins(0, 0, 5, 0);
    address->addWidget(port_label);
    global_port_entry_ = look::entry(frame);
    set_width_in_chars(global_port_entry_, 10);
    address->addWidget(global_port_entry_);
    address->addSpacing(10);
    connect_button_ = coloured_button(QStringLiteral("接続"), "#2196F3", frame, 8);
    connect(connect_button_, &QPushButton::clicked, this, &ClientTab::connect_to_server);
    address->addWidget(connect_button_);
    address->addStretch(1);
    rows->addLayout(address);

    QHBoxLayout* password = row_layout(10, 8, 10, 8);
    password->addWidget(look::field_label(QStringLiteral("パスワード"), frame));
    client_password_entry_ = masked_entry(frame);
    password->addWidget(client_password_entry_, 1);
    password->addSpacing(10);
    client_use_password_var_ = look::check_button(QStringLiteral("パスワード使用"), frame);
    client_use_password_var_->setChecked(true);
    password->addWidget(client_use_password_var_);
    rows->addLayout(password);
    return frame;
}

QWidget* ClientTab::make_discovery_frame() {
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" LAN内ピア発見 "), this);
    auto* rows = new QVBoxLayout(frame);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    QHBoxLayout* search = row_layout(10, 8, 10, 8);
    search_button_ = coloured_button(QStringLiteral("ピアを検索"), "#FF9800", frame);
    connect(search_button_, &QPushButton::clicked, this, &ClientTab::discover_peers);
    search->addWidget(search_button_);
    search->addSpacing(10);
    auto* hint = new QLabel(
        QStringLiteral("同一LAN内のZOKサーバーを自動検出（ダブルクリックで自動入力）"), frame);
    hint->setObjectName(QStringLiteral("peer_hint"));
    hint->setFont(look::ui_font(8));
    hint->setStyleSheet(
        QStringLiteral("QLabel { color: #666666; background-color: %1; }").arg(look::panel_color));
    search->addWidget(hint);
    search->addStretch(1);
    rows->addLayout(search);

    QHBoxLayout* peers = row_layout(10, 0, 10, 8);
    peer_listbox_ = look::list(frame);
    set_rows_high(peer_listbox_, 3);
    peer_listbox_->setMaximumHeight(peer_listbox_->minimumHeight());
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
    file_listbox_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    set_rows_high(file_listbox_, 10);
    rows->addWidget(file_listbox_);
    return frame;
}

QLayout* ClientTab::make_action_row() {
    QHBoxLayout* row = row_layout(0, 0, 0, 0);
    row->addWidget(look::field_label(QStringLiteral("保存先"), this));
    save_entry_ = look::entry(this);
    row->addWidget(save_entry_, 1);
    row->addSpacing(5);
    browse_button_ = new Win98Button(this, {.text = QStringLiteral("参照"), .width = 8});
    connect(browse_button_, &QPushButton::clicked, this, &ClientTab::browse_save_folder);
    row->addWidget(browse_button_);
    row->addSpacing(10);
    download_button_ = coloured_button(QStringLiteral("選択ダウンロード"), "#4CAF50", this);
    connect(download_button_, &QPushButton::clicked, this, &ClientTab::download_file);
    row->addWidget(download_button_);
    row->addSpacing(5);
    download_all_button_ = coloured_button(QStringLiteral("全てダウンロード"), "#FF9800", this);
    connect(download_all_button_, &QPushButton::clicked, this, &ClientTab::download_all_files);
    row->addWidget(download_all_button_);
    return row;
}

bool ClientTab::eventFilter(QObject* watched, QEvent* event) {
    // The window always accepts its close.
    if (busy_ && watched == &app_ && event->type() == QEvent::Close) {
        window_closed_ = true;
    }
    // The press before a double click has already selected the row.
    if (watched == peer_listbox_->viewport() && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        on_peer_double_click();
    }
    return QWidget::eventFilter(watched, event);
}

void ClientTab::browse_save_folder() {
    if (const std::optional<QString> folder = app_.dialogs().choose_folder()) {
        save_entry_->setText(*folder);
    }
}

void ClientTab::discover_peers() {
    peer_listbox_->clear();
    const std::uint64_t search = ++search_;
    app_.set_status(QStringLiteral(" ピアを検索中..."));
    // The listening thread may still be reporting while the window goes, so
    // the callback holds only what outlives the window; the tab is touched
    // on the UI thread alone, by work the poster drops once the window closes.
    app_.discovery().start_listen(
        [poster = poster_, tab = this, search](const std::string& ip, int port,
                                               std::optional<std::string> external_ip,
                                               std::optional<int> external_port) {
            report_peer(poster, tab, search, ip, port, external_ip, external_port);
        });
    // Each press ends listening 10 seconds after itself, even when a later
    // press started the run that is listening then.
    QTimer::singleShot(SEARCH_MILLISECONDS, this, [this] {
        app_.discovery().stop_listen();
        app_.set_status(QStringLiteral(" 検索完了"));
    });
}

void ClientTab::on_peer_found(const std::string& ip, int port,
                              std::optional<std::string> external_ip,
                              std::optional<int> external_port) {
    report_peer(poster_, this, search_, ip, port, external_ip, external_port);
}

void ClientTab::report_peer(const std::shared_ptr<UiPoster>& poster, ClientTab* tab,
                            std::uint64_t search, const std::string& ip, int port,
                            const std::optional<std::string>& external_ip,
                            std::optional<int> external_port) {
    const auto number = [](std::optional<int> value) {
        return value ? QString::number(*value) : QStringLiteral("None");
    };
    const QString lan = text_of(ip) + QLatin1Char(':') + QString::number(port);
    QString row = QStringLiteral("LAN: ") + lan;
    if (external_ip && !external_ip->empty()) {
        row += QStringLiteral(" | 外部: ") + text_of(*external_ip) + QLatin1Char(':') +
               number(external_port);
    }
    const QString status = QStringLiteral(" ピア発見: ") + lan;
    poster->post([tab, search, row, status] { tab->show_peer(search, row, status); });
}

void ClientTab::show_peer(std::uint64_t search, const QString& row, const QString& status) {
    if (search != search_) {
        return;
    }
    peer_listbox_->addItem(shown_text(row));
    app_.set_status(shown_text(status));
}

void ClientTab::on_peer_double_click() {
    const QList<QListWidgetItem*> selected = peer_listbox_->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const QString row = selected.first()->text();
    const QString external_mark = QStringLiteral(" | 外部: ");
    QString address;
    if (const auto at = row.indexOf(external_mark); at >= 0) {
        address = row.mid(at + external_mark.size());
    } else {
        address = row.section(QStringLiteral(" |"), 0, 0).remove(QStringLiteral("LAN: "));
    }
    const QStringList pieces = address.split(QLatin1Char(':'));
    if (pieces.size() == 2) {
        global_ip_entry_->setText(pieces[0]);
        global_port_entry_->setText(pieces[1]);
    }
}

void ClientTab::connect_to_server() {
    if (busy_) {
        return;
    }
    const QString ip = global_ip_entry_->text();
    const QString port_text = global_port_entry_->text();
    const QString password = client_password_entry_->text();
    const bool use_password = client_use_password_var_->isChecked();

    const QString error_title = QStringLiteral("エラー");
    if (ip.isEmpty() || port_text.isEmpty()) {
        app_.dialogs().error(error_title, QStringLiteral("IPとポートを入力してください"));
        return;
    }
    if (use_password && password.isEmpty()) {
        app_.dialogs().error(error_title, QStringLiteral("パスワードを入力してください"));
        return;
    }
    const std::optional<long long> port = read_whole_number(port_text);
    if (!port) {
        app_.dialogs().error(error_title, QStringLiteral("無効なポート番号"));
        return;
    }

    const QString server = ip + QLatin1Char(':') + QString::number(*port);
    app_.set_status(QStringLiteral(" 接続中: ") + server);
    // The request blocks the window; show the text before it does.
    app_.status_label()->repaint();
    try {
        Json files = P2PClient(ip.toStdString(), clamped_port(*port), password.toStdString(),
                               use_password, local_port_ ? local_port_() : 0)
                         .get_file_list();
        file_listbox_->clear();
        if (!files.is_array()) {
            app_.set_files_data(Json::array());
            throw Failure(TYPE_ERROR, "the listing is not an array: " + to_wire_json(files));
        }
        app_.set_files_data(files);
        for (const Json& entry : files) {
            file_listbox_->addItem(file_row(entry));
        }
        const QString count = QString::number(files.size());
        app_.set_status(QStringLiteral(" 接続成功: %1ファイル").arg(count));
        app_.dialogs().information(QStringLiteral("接続成功"),
                                   QStringLiteral("%1\n\n%2個のファイル").arg(server, count));
    } catch (const std::exception& error) {
        const FailureReport report = report_of(error);
        app_.set_status(QStringLiteral(" 接続失敗"));
        app_.dialogs().error(
            QStringLiteral("接続エラー"),
            QStringLiteral("サーバー: %1\n\nエラー: %2\n%3")
                .arg(server, shown_text(text_of(report.kind)), shown_text(text_of(report.text))));
    }
}

std::optional<std::filesystem::path> ClientTab::checked_save_folder() {
    const QString text = save_entry_->text();
    std::error_code ignored;
    if (text.isEmpty() || !std::filesystem::exists(path_of(text), ignored)) {
        app_.dialogs().error(QStringLiteral("エラー"), QStringLiteral("保存先を指定してください"));
        return std::nullopt;
    }
    return path_of(text);
}

bool ClientTab::fetch(const Server& server, const std::string& name,
                      const std::filesystem::path& save_folder, const SaveName& save_as,
                      const std::function<QString(int attempt)>& status) {
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        app_.set_status(status(attempt));
        QCoreApplication::processEvents();
        if (window_closed_) {
            return false;
        }
        try {
            const Destination destination = SaveFolder(save_folder).destination(save_as);
            P2PClient(server.ip, server.port, server.password, server.use_password,
                      local_port_ ? local_port_() : 0)
                .download_file_to(name, destination);
            std::this_thread::sleep_for(PAUSE_AFTER_SUCCESS);
            return true;
        } catch (const std::exception&) {
            if (attempt < ATTEMPTS) {
                std::this_thread::sleep_for(PAUSE_AFTER_FAILED_ATTEMPT);
            }
        }
    }
    return false;
}

void ClientTab::download_file() {
    if (busy_) {
        return;
    }
    QList<int> rows;
    for (const QModelIndex& index : file_listbox_->selectionModel()->selectedIndexes()) {
        rows.append(index.row());
    }
    if (rows.isEmpty()) {
        app_.dialogs().warning(QStringLiteral("警告"),
                               QStringLiteral("ファイルを選択してください"));
        return;
    }
    std::sort(rows.begin(), rows.end());
    const std::optional<std::filesystem::path> save_folder = checked_save_folder();
    if (!save_folder) {
        return;
    }
    const std::optional<long long> port = read_whole_number(global_port_entry_->text());
    if (!port) {
        app_.dialogs().error(QStringLiteral("エラー"), QStringLiteral("無効なポート"));
        return;
    }
    const Server server{global_ip_entry_->text().toStdString(), clamped_port(*port),
                        client_password_entry_->text().toStdString(),
                        client_use_password_var_->isChecked()};
    // Rows stand for the leading entries of the listing they were made from.
    const Json files = app_.files_data().value_or(Json::array());

    int successes = 0;
    int failures = 0;
    {
        const BusyScope scope(busy_);
        window_closed_ = false;
        for (const int row : rows) {
            const std::optional<std::string> name =
                static_cast<std::size_t>(row) < files.size()
                    ? entry_name(files[static_cast<std::size_t>(row)])
                    : std::nullopt;
            const std::optional<SaveName> save_as =
                name ? save_name(*name, NameLayout::flat) : std::nullopt;
            const bool fetched =
                save_as && fetch(server, *name, *save_folder, *save_as, [&](int attempt) {
                    return QStringLiteral(" DL中 (%1/%2): %3")
                        .arg(attempt)
                        .arg(ATTEMPTS)
                        .arg(shown_text(text_of(*name)));
                });
            if (window_closed_) {
                return;
            }
            ++(fetched ? successes : failures);
        }
    }
    app_.set_status(QStringLiteral(" 完了: %1成功 %2失敗").arg(successes).arg(failures));
    app_.dialogs().information(QStringLiteral("完了"),
                               QStringLiteral("成功: %1\n失敗: %2\n\n保存先: %3")
                                   .arg(successes)
                                   .arg(failures)
                                   .arg(save_entry_->text()));
}

void ClientTab::download_all_files() {
    if (busy_) {
        return;
    }
    const std::optional<Json>& files_data = app_.files_data();
    if (!files_data || files_data->empty()) {
        app_.dialogs().warning(QStringLiteral("警告"), QStringLiteral("先に接続してください"));
        return;
    }
    const Json files = *files_data;
    const std::optional<std::filesystem::path> save_folder = checked_save_folder();
    if (!save_folder) {
        return;
    }
    const QString save_text = save_entry_->text();
    const QString count = QString::number(files.size());
    if (!app_.dialogs().ask_yes_no(QStringLiteral("確認"),
                                   QStringLiteral("%1個全てDL?\n\n%2").arg(count, save_text))) {
        return;
    }
    const std::optional<long long> port = read_whole_number(global_port_entry_->text());
    if (!port) {
        return;
    }
    const Server server{global_ip_entry_->text().toStdString(), clamped_port(*port),
                        client_password_entry_->text().toStdString(),
                        client_use_password_var_->isChecked()};

    int successes = 0;
    int failures = 0;
    {
        const BusyScope scope(busy_);
        window_closed_ = false;
        for (const Json& entry : files) {
            const std::optional<std::string> name = entry_name(entry);
            const std::optional<SaveName> save_as =
                name ? save_name(*name, NameLayout::tree) : std::nullopt;
            const QString status = QStringLiteral(" [%1/%2] %3")
                                       .arg(successes + failures + 1)
                                       .arg(count)
                                       .arg(name ? shown_text(text_of(*name)) : QString());
            const bool fetched = save_as && fetch(server, *name, *save_folder, *save_as,
                                                  [&status](int) { return status; });
            if (window_closed_) {
                return;
            }
            ++(fetched ? successes : failures);
        }
    }
    app_.set_status(QStringLiteral(" 全DL完了: %1成功 %2失敗").arg(successes).arg(failures));
    app_.dialogs().information(
        QStringLiteral("完了"),
        QStringLiteral("全ファイルDL完了\n\n成功: %1\n失敗: %2\n\n保存先: %3")
            .arg(successes)
            .arg(failures)
            .arg(save_text));
}

}  // namespace zok
