/*
 * Puts the real application window on loopback and drives its server tab as a user would. A test
 * builds a TabWindow, fills the form and calls start(), which clicks the button and keeps a weak
 * reference to the new session's server. Destruction closes the window first and then polls those
 * references, so that server threads get up to 30 seconds to let go before the test is marked as
 * failed.
 */
#include "ui/server_tab_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>

#include "base/failure.h"
#include "net/socket.h"
#include "support/fake_ngrok_path.h"
#include "support/loopback.h"
#include "ui/win98_button.h"

namespace zok::test {

TunnelAgentSettings missing_agent() {
    TunnelAgentSettings agent;
    agent.command = {"/nonexistent/zok-test/ngrok"};
    agent.api_port = free_port();
    return agent;
}

TunnelAgentSettings fake_agent(const std::vector<std::string>& options) {
    TunnelAgentSettings agent;
    agent.api_port = free_port();
    agent.command = fake_ngrok_command(agent.api_port, options);
    return agent;
}

TabWindow::TabWindow(TabWindowOptions options) {
    ServerTabSeams seams;
    seams.stun_servers = std::move(options.stun_servers);
    seams.local_ip_probe = {"127.0.0.1", 9};
    seams.tunnel_agent = std::move(options.agent);
    // The zero is overwritten with the sink's real port here because the window reads the option
    // when it is built below.
    if (options.discovery_port == 0) {
        discovery_sink_ = std::make_unique<UdpPeer>();
        options.discovery_port = discovery_sink_->port();
    }
    window_ = std::make_unique<ZOKApp>(ZOKAppSeams{
        .dialogs = dialogs_,
        .crypto_available = true,
        .discovery_port = options.discovery_port,
        .discovery_destination = "127.0.0.1",
        .server_tab = std::move(seams),
    });
    window_->show();
    static_cast<void>(QTest::qWaitForWindowExposed(window_.get()));
}

TabWindow::~TabWindow() {
    destroy();
    // A server thread ends once its server's start() returns; it must not
    // outlive the test that started it.
    const bool released = QTest::qWaitFor(
        [this] {
            return std::all_of(
                servers_.begin(), servers_.end(),
                [](const std::weak_ptr<P2PServer>& server) { return server.expired(); });
        },
        30000);
    if (!released) QTest::qFail("a server thread outlived the window", __FILE__, __LINE__);
}

void TabWindow::destroy() {
    if (window_) {
        window_->close();
        window_.reset();
    }
}

QString TabWindow::status() const { return window_->status_label()->text(); }

QStringList TabWindow::log_messages() const {
    // Only a stamp at the start of the line goes: "[12:34:56] [情報] x" becomes "[情報] x".
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] "));
    QStringList messages;
    const QStringList lines =
        tab().server_log()->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString line : lines) {
        messages.append(line.remove(stamp));
    }
    return messages;
}

void TabWindow::fill(const QString& folder, const QString& password, const QString& port) {
    tab().folder_entry()->setText(folder);
    tab().password_entry()->setText(password);
    tab().port_entry()->setText(port);
}

std::shared_ptr<P2PServer> TabWindow::start() {
    // Remembering the session from before the click lets a click that starts nothing return null,
    // even while an earlier session is still running.
    const std::shared_ptr<SharingSession> before = tab().session();
    QTest::mouseClick(tab().start_btn(), Qt::LeftButton);
    const std::shared_ptr<SharingSession> session = tab().session();
    if (session && session != before) {
        servers_.push_back(session->server());
        return session->server();
    }
    return nullptr;
}

}  // namespace zok::test
