#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "nat/stun_client.h"
#include "net/endpoint.h"
#include "server/ngrok_tunnel.h"
#include "server/p2p_server.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;

namespace zok {

class LocalNetworkDiscovery;
class Win98Button;
class ZOKApp;

// The outside addresses the server tab reaches; tests point them at loopback.
struct ServerTabSeams {
    std::vector<StunServer> stun_servers = StunClient::STUN_SERVERS;
    // Only used to learn which local address the system would send from.
    Endpoint local_ip_probe{"8.8.8.8", 80};
    TunnelAgentSettings tunnel_agent{};
};

// The first tab: the shared folder, password and port, the addresses the
// server can be reached at, start and stop, and the server log.
class ServerTab : public QWidget {
    Q_OBJECT

  public:
    ServerTab(ZOKApp& app, ServerTabSeams seams);
    ~ServerTab() override;

    // Appends "[HH:MM:SS] message" to the log and shows the message in the
    // status bar. Any thread: other threads hand the change to the UI thread.
    void log_server(const std::string& message);
    // log_server as a callback that stays safe to call, from any thread,
    // after the window has gone. Every server gets it as its log sink.
    const LogCallback& log_sink() const { return log_sink_; }

    void browse_folder();
    void copy_external_address();
    void start_server();
    void stop_server();

    // The local address the system would send to the probe address from;
    // "127.0.0.1" when that cannot be found out. Nothing is sent.
    std::string get_local_ip() const;
    static std::string get_local_ip(const Endpoint& probe);

    QLineEdit* folder_entry() const { return folder_entry_; }
    Win98Button* browse_button() const { return browse_button_; }
    QLineEdit* password_entry() const { return password_entry_; }
    QCheckBox* use_password_check() const { return use_password_check_; }
    QLineEdit* port_entry() const { return port_entry_; }
    QCheckBox* use_ipban_check() const { return use_ipban_check_; }
    QCheckBox* use_discovery_check() const { return use_discovery_check_; }
    QWidget* address_box() const { return address_box_; }
    QLineEdit* external_address_entry() const { return external_address_entry_; }
    QLineEdit* local_address_entry() const { return local_address_entry_; }
    Win98Button* copy_button() const { return copy_button_; }
    Win98Button* start_btn() const { return start_btn_; }
    Win98Button* stop_btn() const { return stop_btn_; }
    QPlainTextEdit* server_log() const { return server_log_; }

  private:
    struct Announcing;
    struct Run;

    // The server thread: local address, announcements, then the server.
    static void run_server(const Run& run);

    QWidget* make_settings();
    QWidget* make_address_box();
    QWidget* make_buttons();
    QWidget* make_log();
    LogCallback make_log_sink();

    void show_log_line(const QString& line, const QString& status);
    // Shows a start-up outcome unless `server` is no longer the window's.
    void show_outcome(const std::shared_ptr<P2PServer>& server, const QString& text);
    void show_local_address(const std::shared_ptr<P2PServer>& server, const QString& address);
    void reset_addresses();

    ZOKApp& app_;
    const ServerTabSeams seams_;
    const std::shared_ptr<LocalNetworkDiscovery> discovery_;
    const std::shared_ptr<Announcing> announcing_;
    const LogCallback log_sink_;

    QLineEdit* folder_entry_ = nullptr;
    Win98Button* browse_button_ = nullptr;
    QLineEdit* password_entry_ = nullptr;
    QCheckBox* use_password_check_ = nullptr;
    QLineEdit* port_entry_ = nullptr;
    QCheckBox* use_ipban_check_ = nullptr;
    QCheckBox* use_discovery_check_ = nullptr;
    QWidget* address_box_ = nullptr;
    QLineEdit* external_address_entry_ = nullptr;
    QLineEdit* local_address_entry_ = nullptr;
    Win98Button* copy_button_ = nullptr;
    Win98Button* start_btn_ = nullptr;
    Win98Button* stop_btn_ = nullptr;
    QPlainTextEdit* server_log_ = nullptr;
};

}  // namespace zok
