/*
 * Builds the main window and takes it down again. The constructor first makes the dialogs, the
 * poster and the discovery, since the tabs are handed the window itself as their TabHost and reach
 * these parts through it. It then stacks title band, tabs and status bar in one column and puts
 * the remembered form back into the finished tabs. Taking down goes through on_closing(), which
 * both an accepted close and the destructor call, so a window that is closed and then destroyed
 * runs it twice.
 */
#include "ui/zok_app.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ui/client_tab.h"
#include "ui/look.h"
#include "ui/remembered_form.h"

namespace zok {

// The seams come by value and are emptied piece by piece: dialogs, settings and destination here,
// the tabs' parts in make_notebook(). What was moved out must not be read from seams again;
// crypto_available is a plain bool and can still be read at the end.
ZOKApp::ZOKApp(ZOKAppSeams seams)
    : dialogs_(seams.dialogs ? std::move(seams.dialogs) : std::make_shared<QtDialogs>(this)),
      settings_(std::move(seams.settings)),
      poster_(std::make_shared<UiPoster>(this)),
      discovery_(std::make_shared<LocalNetworkDiscovery>(seams.discovery_port,
                                                         std::move(seams.discovery_destination))) {
    setWindowTitle(QStringLiteral("ZOK"));
    resize(900, 750);
    // Every control fits from 800x600 on, a laptop's or a small screen's.
    setMinimumSize(800, 600);
    setFont(look::ui_font(9));

    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("root"));
    // Makes Qt paint the style sheet's background on this plain container widget.
    root->setAttribute(Qt::WA_StyledBackground);
    // The selector names this one object, so the colour does not cascade to the widgets inside it.
    root->setStyleSheet(
        QStringLiteral("QWidget#root { background-color: %1; }").arg(look::BG_COLOR));
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(make_title_band());
    make_menu();
    // The status label is still null here, so a tab must not call set_status() from its
    // constructor; make_status_bar() has to run first.
    notebook_ = make_notebook(seams);
    // Only the tabs have a stretch factor, so they take the spare height while the title band and
    // status bar keep their own.
    column->addWidget(notebook_, 1);
    column->addWidget(make_status_bar());
    setCentralWidget(root);
    // Has to follow make_notebook(), which sets the two tab pointers dereferenced here.
    if (settings_) {
        restore_form(*settings_, *server_tab_, *client_tab_);
    }

    // Comes last, so the window is complete should events be handled while the warning is up.
    if (!seams.crypto_available) {
        dialogs_->warning(QStringLiteral("警告"),
                          QStringLiteral("OpenSSL 未インストール（簡易暗号化モード）\n\n"
                                         "推奨: sudo apt-get install libssl3"));
    }
}

// A window destroyed without being closed leaves nothing running either.
ZOKApp::~ZOKApp() { on_closing(); }

QWidget* ZOKApp::make_title_band() {
    auto* band = new QFrame;
    band->setObjectName(QStringLiteral("title_band"));
    band->setStyleSheet(QStringLiteral("QFrame#title_band { background-color: %1; border: none; }")
                            .arg(look::TITLE_BG));
    auto* layout = new QVBoxLayout(band);
    layout->setContentsMargins(0, 12, 0, 12);
    auto* title = new QLabel(QStringLiteral(" ZOK "), band);
    title->setObjectName(QStringLiteral("title_label"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(look::ui_font(13, true));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(look::text_style("QLabel", look::TITLE_FG, look::TITLE_BG));
    layout->addWidget(title);
    return band;
}

void ZOKApp::make_menu() {
    QMenu* info = menuBar()->addMenu(QStringLiteral("情報"));
    info->addAction(QStringLiteral("ZOKについて"), this, &ZOKApp::show_about);
}

QTabWidget* ZOKApp::make_notebook(ZOKAppSeams& seams) {
    auto* notebook = new QTabWidget;
    notebook->tabBar()->setFont(look::ui_font(10, true));
    // The numbers follow the order of the arguments, not of the text: %5, the frame edge, is used
    // before %4, and %3 serves both tab states.
    notebook->setStyleSheet(
        QStringLiteral("QTabWidget::pane { border: none; background-color: %1; }"
                       "QTabBar::tab { background-color: %2; color: %3; padding: 10px 20px;"
                       " border: 1px solid %5; border-bottom: none; }"
                       "QTabBar::tab:selected { background-color: %4; color: %3; }")
            .arg(look::BG_COLOR, look::STATUS_GREY, look::TEXT_COLOR, look::PANEL_COLOR,
                 look::FRAME_EDGE));
    server_tab_ = new ServerTab(*this, std::move(seams.server_tab));
    notebook->addTab(scrolling(server_tab_), QStringLiteral("  サーバー  "));
    client_tab_ = new ClientTab(*this, std::move(seams.client_local_port));
    notebook->addTab(scrolling(client_tab_), QStringLiteral("  クライアント  "));
    return notebook;
}

QWidget* ZOKApp::scrolling(QWidget* tab) {
    // A screen smaller than the tab's least size scrolls it rather than
    // drawing its controls over one another.
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    // The tab grows with the window, and scroll bars appear only once the area is smaller than the
    // tab's minimum size.
    area->setWidgetResizable(true);
    // The area takes ownership of the tab and the notebook that of the area, so the raw tab
    // pointers stay valid until the window's children are deleted.
    area->setWidget(tab);
    return area;
}

QWidget* ZOKApp::make_status_bar() {
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("status_bar"));
    bar->setStyleSheet(
        QStringLiteral("QFrame#status_bar { background-color: %1; %2 }")
            .arg(look::STATUS_GREY, look::bevel_border(look::STATUS_GREY, 1, false)));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(5, 2, 5, 2);
    status_label_ = new QLabel(QStringLiteral(" 準備完了 (STUN + Hole Punching)"), bar);
    status_label_->setObjectName(QStringLiteral("status_label"));
    // It shows names and messages from peers, which must never be read as
    // markup: an <img> would make Qt load whatever file it names.
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setFont(look::ui_font(9));
    status_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_label_->setStyleSheet(look::text_style("QLabel", look::TEXT_COLOR, look::STATUS_GREY));
    layout->addWidget(status_label_);
    return bar;
}

void ZOKApp::show_about() {
    dialogs_->information(QStringLiteral("ZOKについて"),
                          QStringLiteral("ZOK\n\nVersion 0.0.2 Macintosh Edition\n"
                                         "開発: ZOK 開発チーム\n"
                                         "使用ライブラリ: Qt 6, OpenSSL, libcurl, nlohmann/json"));
}

// Touches a widget, so it must be called on the GUI thread.
void ZOKApp::set_status(const QString& text) { status_label_->setText(text); }

// The tabs are still alive in both uses, because Qt deletes child widgets only after the
// destructor's body. Each step must bear being repeated. The form is read before anything is
// stopped, and the poster is cleared last, after the work that could still post to it has been
// told to end.
void ZOKApp::on_closing() {
    if (settings_) {
        remember_form(*settings_, *server_tab_, *client_tab_);
    }
    server_tab_->stop_server();
    discovery_->stop();
    client_tab_->close_jobs();
    poster_->clear();
}

void ZOKApp::closeEvent(QCloseEvent* event) {
    // The question is asked only while the client tab is busy. On a no the event is ignored before
    // on_closing() is reached, so the window stays open and nothing has been stopped.
    if (client_tab_->busy() &&
        !dialogs_->ask_yes_no(
            QStringLiteral("確認"),
            QStringLiteral("実行中のダウンロードまたは接続を中止して終了しますか?"))) {
        event->ignore();
        return;
    }
    on_closing();
    event->accept();
}

}  // namespace zok
