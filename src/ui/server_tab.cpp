#include "ui/server_tab.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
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
#include <QTextCursor>
#include <QTime>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "discovery/local_network_discovery.h"
#include "net/failure.h"
#include "net/socket.h"
#include "ui/look.h"
#include "ui/number_reading.h"
#include "ui/shown_text.h"
#include "ui/ui_poster.h"
#include "ui/win98_button.h"
#include "ui/zok_app.h"

namespace zok {

namespace {

constexpr int LOG_LINES = 15;
constexpr int PORT_ENTRY_CHARACTERS = 15;
constexpr int BUTTON_CHARACTERS = 8;

const QString NOT_LOOKED_UP = QStringLiteral("(未取得)");
const QString LOOKUP_FAILED = QStringLiteral("(取得失敗)");
const QString NOT_STARTED = QStringLiteral("(未起動)");

const QString SERVING_TEXT =
    QStringLiteral(" サーバー起動 | 外部接続アドレス: %1:%2 (お客様へ伝えてください)");
const QString TUNNEL_FAILED_TEXT = QStringLiteral(
    " サーバー起動失敗 | エラー: ngrokトンネルを開始できませんでした。ログを確認してください。");
const QString FAILED_TEXT =
    QStringLiteral(" サーバー起動失敗 | エラー: 処理ログを確認してください。");

// A log area that asks for LOG_LINES lines of height, however many it gets.
class LogText : public QPlainTextEdit {
  public:
    using QPlainTextEdit::QPlainTextEdit;

    QSize sizeHint() const override {
        const auto margin = static_cast<int>(std::ceil(document()->documentMargin()));
        return {QPlainTextEdit::sizeHint().width(),
                fontMetrics().lineSpacing() * LOG_LINES + 2 * (frameWidth() + margin)};
    }
};

// A row of the settings frame: its own margins, so rows keep apart as
// their 8 pixels above and below add up.
QHBoxLayout* settings_row(QVBoxLayout* rows) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(0);
    rows->addLayout(row);
    return row;
}

QLabel* address_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(look::ui_font(9, true));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setStyleSheet(QStringLiteral("QLabel { color: #000080; background-color: #FFFACD; }"));
    // With the grid's 5 pixels, 10 pixels after the text.
    label->setContentsMargins(0, 0, 5, 0);
    return label;
}

QLineEdit* read_only_entry(const QString& text, QWidget* parent) {
    QLineEdit* line = look::entry(parent);
    line->setText(text);
    line->setReadOnly(true);
    return line;
}

}  // namespace

// Which server may begin announcing itself. The server thread starts the
// announcements under this lock only for the window's current server, and
// stop_server forgets it and ends them under the same lock, so a stop that
// comes before the thread gets there leaves no announcer behind.
struct ServerTab::Announcing {
    std::mutex mutex;
    std::weak_ptr<P2PServer> server;
};

// What the server thread needs; it holds no pointer the window could take
// from under it.
struct ServerTab::Run {
    std::shared_ptr<P2PServer> server;
    std::shared_ptr<LocalNetworkDiscovery> discovery;
    std::shared_ptr<Announcing> announcing;
    std::shared_ptr<UiPoster> poster;
    QPointer<ServerTab> tab;
    LogCallback log;
    Endpoint probe;
    std::uint16_t port = 0;
    bool use_discovery = false;
    ExternalInfo external;
};

ServerTab::ServerTab(ZOKApp& app, ServerTabSeams seams)
    : app_(app),
      seams_(std::move(seams)),
      discovery_(app.shared_discovery()),
      announcing_(std::make_shared<Announcing>()),
      log_sink_(make_log_sink()) {
    auto* column = look::tab_panel(this, QStringLiteral("server_tab"));
    column->addWidget(make_settings());
    column->addWidget(make_buttons());
    column->addWidget(make_log(), 1);
}

// A server thread still on its way must not start announcing for a window
// that has gone.
ServerTab::~ServerTab() {
    std::lock_guard lock(announcing_->mutex);
    announcing_->server.reset();
    discovery_->stop_broadcast();
}

QWidget* ServerTab::make_settings() {
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" 設定 "), this);
    auto* rows = new QVBoxLayout(frame);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    QHBoxLayout* folder_row = settings_row(rows);
    folder_row->addWidget(look::field_label(QStringLiteral("共有フォルダ"), frame));
    folder_entry_ = look::entry(frame);
    folder_row->addWidget(folder_entry_, 1);
    folder_row->addSpacing(5);
    browse_button_ =
        new Win98Button(frame, {.text = QStringLiteral("参照"), .width = BUTTON_CHARACTERS});
    connect(browse_button_, &QPushButton::clicked, this, &ServerTab::browse_folder);
    folder_row->addWidget(browse_button_);

    QHBoxLayout* password_row = settings_row(rows);
    password_row->addWidget(look::field_label(QStringLiteral("パスワード"), frame));
    password_entry_ = look::entry(frame);
    password_entry_->setEchoMode(QLineEdit::Password);
    password_entry_->setStyleSheet(
        password_entry_->styleSheet() +
        QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    password_row->addWidget(password_entry_, 1);
    password_row->addSpacing(10);
    use_password_check_ = look::check_button(QStringLiteral("パスワード使用"), frame);
    use_password_check_->setChecked(true);
    password_row->addWidget(use_password_check_);

    QHBoxLayout* port_row = settings_row(rows);
    port_row->addWidget(look::field_label(QStringLiteral("ポート番号"), frame));
    port_entry_ = look::entry(frame);
    port_entry_->setText(QStringLiteral("9999"));
    // Room for 15 digits besides the border and the entry's own margins.
    port_entry_->setFixedWidth(
        QFontMetrics(port_entry_->font()).horizontalAdvance(QLatin1Char('0')) *
            PORT_ENTRY_CHARACTERS +
        2 * (1 + 2) + 2);
    port_row->addWidget(port_entry_);
    port_row->addSpacing(10);
    use_ipban_check_ = look::check_button(QStringLiteral("IPブロック"), frame);
    use_ipban_check_->setChecked(true);
    port_row->addWidget(use_ipban_check_);
    port_row->addSpacing(20);
    use_discovery_check_ = look::check_button(QStringLiteral("LAN内自動発見"), frame);
    use_discovery_check_->setChecked(true);
    port_row->addWidget(use_discovery_check_);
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
    box->setStyleSheet(QStringLiteral(
        "QFrame#address_box { background-color: #FFFACD; border: 1px solid #000000; }"));
    auto* grid = new QGridLayout(box);
    // 10 and 8 pixels inside the border, and 2 more above and below each cell.
    grid->setContentsMargins(10, 8 + 2, 10, 8 + 2);
    grid->setHorizontalSpacing(5);
    grid->setVerticalSpacing(2 + 2);
    grid->setColumnStretch(1, 1);

    grid->addWidget(address_label(QStringLiteral("グローバルアドレス:"), box), 0, 0);
    external_address_entry_ = read_only_entry(NOT_LOOKED_UP, box);
    grid->addWidget(external_address_entry_, 0, 1);
    copy_button_ = new Win98Button(box, {.text = QStringLiteral("コピー"),
                                         .background = QStringLiteral("#4CAF50"),
                                         .foreground = QStringLiteral("#FFFFFF"),
                                         .width = BUTTON_CHARACTERS});
    connect(copy_button_, &QPushButton::clicked, this, &ServerTab::copy_external_address);
    grid->addWidget(copy_button_, 0, 2);

    grid->addWidget(address_label(QStringLiteral("ローカルアドレス:"), box), 1, 0);
    local_address_entry_ = read_only_entry(NOT_STARTED, box);
    grid->addWidget(local_address_entry_, 1, 1);
    return box;
}

QWidget* ServerTab::make_buttons() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    start_btn_ = new Win98Button(row, {.text = QStringLiteral("サーバー開始"),
                                       .background = QStringLiteral("#4CAF50"),
                                       .foreground = QStringLiteral("#FFFFFF")});
    connect(start_btn_, &QPushButton::clicked, this, &ServerTab::start_server);
    layout->addWidget(start_btn_);
    stop_btn_ = new Win98Button(row, {.text = QStringLiteral("サーバー停止"),
                                      .background = QStringLiteral("#F44336"),
                                      .foreground = QStringLiteral("#FFFFFF")});
    stop_btn_->setEnabled(false);
    connect(stop_btn_, &QPushButton::clicked, this, &ServerTab::stop_server);
    layout->addWidget(stop_btn_);
    layout->addStretch(1);
    return row;
}

QWidget* ServerTab::make_log() {
    QGroupBox* frame = look::labelled_frame(QStringLiteral(" ログ "), this);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(5, 5, 5, 5);
    server_log_ = new LogText(frame);
    server_log_->setFont(look::ui_font(9));
    server_log_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { border: 1px solid #000000; color: #000000; "
                       "background-color: #FFFFFF; }"));
    server_log_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    server_log_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    server_log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(server_log_);
    return frame;
}

LogCallback ServerTab::make_log_sink() {
    // Holds nothing of the window but a guarded pointer to the tab, which
    // only the UI thread follows, and the poster, which drops work once the
    // window has closed.
    return [tab = QPointer<ServerTab>(this), poster = app_.poster(),
            ui_thread = std::this_thread::get_id()](const std::string& message) {
        // Lines quote what peers sent (names, addresses, messages).
        const QString text = shown_text(QString::fromStdString(message));
        const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
        QString line = QLatin1Char('[') + time + QStringLiteral("] ") + text + QLatin1Char('\n');
        QString status = QLatin1Char(' ') + text;
        if (std::this_thread::get_id() == ui_thread) {
            if (tab) {
                tab->show_log_line(line, status);
            }
            return;
        }
        poster->post([tab, line = std::move(line), status = std::move(status)] {
            if (tab) {
                tab->show_log_line(line, status);
            }
        });
    };
}

void ServerTab::log_server(const std::string& message) { log_sink_(message); }

void ServerTab::show_log_line(const QString& line, const QString& status) {
    QTextCursor end(server_log_->document());
    end.movePosition(QTextCursor::End);
    end.insertText(line);
    QScrollBar* scroll = server_log_->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    app_.set_status(status);
}

void ServerTab::browse_folder() {
    if (const std::optional<QString> folder = app_.dialogs().choose_folder()) {
        folder_entry_->setText(*folder);
    }
}

void ServerTab::copy_external_address() {
    const QString address = external_address_entry_->text();
    if (address.isEmpty() || address == NOT_LOOKED_UP || address == LOOKUP_FAILED) {
        app_.dialogs().warning(QStringLiteral("警告"),
                               QStringLiteral("STUN情報が取得できていません"));
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(address);
    app_.set_status(QStringLiteral(" グローバルアドレスをコピーしました"));
    app_.dialogs().information(QStringLiteral("完了"),
                               QStringLiteral("グローバルアドレスをコピーしました"));
}

std::string ServerTab::get_local_ip() const { return get_local_ip(seams_.local_ip_probe); }

std::string ServerTab::get_local_ip(const Endpoint& probe) {
    try {
        // Connecting a UDP socket only picks the route and the local address.
        Socket socket = Socket::udp();
        socket.connect(probe.ip, probe.port);
        return socket.local_endpoint().ip;
    } catch (const std::exception&) {
        return "127.0.0.1";
    }
}

void ServerTab::start_server() {
    const QString folder = folder_entry_->text();
    const QString password = password_entry_->text();
    const QString port_text = port_entry_->text();
    const bool use_password = use_password_check_->isChecked();
    const bool use_ipban = use_ipban_check_->isChecked();
    const bool use_discovery = use_discovery_check_->isChecked();

    const auto refuse = [this](const QString& text) {
        app_.dialogs().error(QStringLiteral("エラー"), text);
    };
    if (folder.isEmpty()) {
        refuse(QStringLiteral("共有フォルダを指定してください"));
        return;
    }
    if (use_password && password.isEmpty()) {
        refuse(QStringLiteral("パスワードを入力してください"));
        return;
    }
    const std::filesystem::path folder_path(folder.toStdU16String());
    std::error_code unreadable;
    if (!std::filesystem::exists(folder_path, unreadable)) {
        refuse(QStringLiteral("フォルダが存在しません:\n") + folder);
        return;
    }
    const std::optional<long long> number = read_whole_number(port_text);
    if (!number || *number < 1 || *number > 65535) {
        refuse(QStringLiteral("無効なポート番号: ") + port_text);
        return;
    }
    const auto port = static_cast<std::uint16_t>(*number);

    log_server("[STUN] 外部アドレスを取得中...");
    const std::optional<MappedAddress> external =
        StunClient::get_external_address(port, seams_.stun_servers);
    ExternalInfo external_info;
    if (external) {
        const std::string address = external->ip + ":" + std::to_string(external->port);
        log_server("[STUN] 外部: " + address);
        external_address_entry_->setText(QString::fromStdString(address));
        external_info = {external->ip, external->port};
    } else {
        log_server("[STUN] 警告: 外部アドレス取得失敗");
        external_address_entry_->setText(LOOKUP_FAILED);
    }

    auto server =
        std::make_shared<P2PServer>(folder_path, password.toStdString(), port, use_password,
                                    use_ipban, log_sink_, seams_.tunnel_agent);
    app_.set_server(server);
    {
        std::lock_guard lock(announcing_->mutex);
        announcing_->server = server;
    }
    std::thread(&ServerTab::run_server,
                Run{server, discovery_, announcing_, app_.poster(), this, log_sink_,
                    seams_.local_ip_probe, port, use_discovery, external_info})
        .detach();

    start_btn_->setEnabled(false);
    stop_btn_->setEnabled(true);
}

void ServerTab::run_server(const Run& run) {
    const auto post_outcome = [&run](const QString& text) {
        run.poster->post([tab = run.tab, server = run.server, text] {
            if (tab) {
                tab->show_outcome(server, text);
            }
        });
    };
    bool reported = false;
    try {
        const QString local =
            QString::fromStdString(get_local_ip(run.probe) + ":" + std::to_string(run.port));
        run.poster->post([tab = run.tab, server = run.server, local] {
            if (tab) {
                tab->show_local_address(server, local);
            }
        });
        if (run.use_discovery) {
            bool announcing = false;
            {
                std::lock_guard lock(run.announcing->mutex);
                if (run.announcing->server.lock() == run.server) {
                    run.discovery->start_broadcast(run.port, run.external);
                    announcing = true;
                }
            }
            if (announcing) {
                run.log("[発見] LAN内ブロードキャスト開始");
            }
        }
        run.server->start([&](StartupOutcome outcome) {
            reported = true;
            switch (outcome) {
                case StartupOutcome::serving:
                    post_outcome(
                        SERVING_TEXT.arg(QString::fromStdString(run.server->ngrok_host()),
                                         QString::fromStdString(run.server->ngrok_port())));
                    break;
                case StartupOutcome::tunnel_failed:
                    post_outcome(TUNNEL_FAILED_TEXT);
                    break;
                case StartupOutcome::failed:
                    post_outcome(FAILED_TEXT);
                    break;
            }
        });
    } catch (const std::exception& error) {
        try {
            run.log("[エラー] " + report_of(error).text);
            if (!reported) {
                post_outcome(FAILED_TEXT);
            }
        } catch (const std::exception&) {
            // Nothing may leave the thread, not even a failure to report one.
        }
    }
}

void ServerTab::show_outcome(const std::shared_ptr<P2PServer>& server, const QString& text) {
    if (app_.server() == server) {
        app_.set_status(text);
    }
}

void ServerTab::show_local_address(const std::shared_ptr<P2PServer>& server,
                                   const QString& address) {
    if (app_.server() == server) {
        local_address_entry_->setText(address);
    }
}

void ServerTab::stop_server() {
    if (const std::shared_ptr<P2PServer> server = app_.server()) {
        server->stop();
        log_server("サーバー停止");
        app_.set_server(nullptr);
        {
            std::lock_guard lock(announcing_->mutex);
            announcing_->server.reset();
            discovery_->stop_broadcast();
        }
        reset_addresses();
    }
    start_btn_->setEnabled(true);
    stop_btn_->setEnabled(false);
}

void ServerTab::reset_addresses() {
    external_address_entry_->setText(NOT_LOOKED_UP);
    local_address_entry_->setText(NOT_STARTED);
}

}  // namespace zok
