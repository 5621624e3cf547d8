#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nat/stun_client.h"
#include "nat/udp_peer.h"
#include "server/ngrok_tunnel.h"
#include "server/p2p_server.h"
#include "ui/recording_dialogs.h"
#include "ui/server_tab.h"
#include "ui/zok_app.h"

namespace zok::test {

// An agent command that cannot be started: the tunnel fails at once.
TunnelAgentSettings missing_agent();
// The stand-in agent on a free API port, with its options.
TunnelAgentSettings fake_agent(const std::vector<std::string>& options = {});

struct TabWindowOptions {
    // None: the lookup ends at once without an answer.
    std::vector<StunServer> stun_servers{};
    TunnelAgentSettings agent = missing_agent();
    // 0: a port of the window's own that takes announcements and ignores them.
    std::uint16_t discovery_port = 0;
};

// The whole window, shown, with every outside address of the server tab on
// loopback and dialogs that answer at once. Destroying it closes the window
// and waits until the servers it started have been let go by their threads
// (a session's worker holds its server).
class TabWindow {
  public:
    explicit TabWindow(TabWindowOptions options = {});
    ~TabWindow();
    TabWindow(const TabWindow&) = delete;
    TabWindow& operator=(const TabWindow&) = delete;

    ZOKApp& window() const { return *window_; }
    ServerTab& tab() const { return *window_->server_tab(); }
    RecordingDialogs& dialogs() const { return *dialogs_; }
    QString status() const;
    // The log's messages, without their time stamps.
    QStringList log_messages() const;

    // Types the form's fields (the options keep their state).
    void fill(const QString& folder, const QString& password, const QString& port);
    // Presses "サーバー開始" and returns the server of the session it
    // started, if any.
    std::shared_ptr<P2PServer> start();
    // Closes and destroys the window now.
    void destroy();

  private:
    std::shared_ptr<RecordingDialogs> dialogs_ = std::make_shared<RecordingDialogs>();
    // Held while the window lives, so that its announcements never reach a
    // test in another process that happens to listen on a port freed here.
    std::unique_ptr<UdpPeer> discovery_sink_;
    std::unique_ptr<ZOKApp> window_;
    std::vector<std::weak_ptr<P2PServer>> servers_;
};

}  // namespace zok::test
