#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/loopback_host.h"
#include "nat/udp_peer.h"
#include "protocol/wire_json.h"
#include "server/p2p_server.h"
#include "support/loopback.h"
#include "support/temp_folder.h"
#include "ui/client_tab.h"
#include "ui/recording_dialogs.h"
#include "ui/server_tab_fixture.h"
#include "ui/zok_app.h"

namespace zok::test {

// A shown window that records its dialogs, whose client tab builds every
// client on a local port free right now, and whose LAN discovery stays on a
// loopback port of its own; its server tab reaches nothing outside either.
struct ClientWindow {
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    const std::uint16_t discovery_port = free_udp_port();
    ZOKApp window{{.dialogs = dialogs,
                   .crypto_available = true,
                   .discovery_port = discovery_port,
                   .discovery_destination = "127.0.0.1",
                   .server_tab = {.stun_servers = {},
                                  .local_ip_probe = {"127.0.0.1", 9},
                                  .tunnel_agent = missing_agent()},
                   .client_local_port = free_tcp_and_udp_port}};
    ClientTab& tab;

    ClientWindow();
    QString status() const { return window.status_label()->text(); }
    // Presses the button and waits until the job it started, if any, has
    // ended and its end is shown; false when it did not end in time.
    [[nodiscard]] bool run(QAbstractButton* button,
                           std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Fills the connection fields.
    void fill(const QString& ip, const QString& port, const QString& password, bool use_password);
    // Selects the rows whose names are given, and only those.
    void select_files(const std::vector<std::string>& names);
    // The name of each entry of the tab's listing.
    std::vector<std::string> listed_names() const;
};

// A P2PServer sharing a folder of its own on a loopback port, started
// through the stand-in tunnel agent on a thread as the server tab does, and
// serving once the constructor returns; stopped and joined however the test
// ends.
class ServedFolder {
  public:
    explicit ServedFolder(const std::string& password = "", bool use_password = false);
    ~ServedFolder();
    ServedFolder(const ServedFolder&) = delete;
    ServedFolder& operator=(const ServedFolder&) = delete;

    std::uint16_t port() const { return server_->port; }
    QString port_text() const { return QString::number(port()); }
    const std::filesystem::path& folder() const { return folder_; }
    void write(const std::string& name, const std::string& content) const;

  private:
    TempFolder temp_;
    std::filesystem::path folder_;
    LogCollector log_;
    std::shared_ptr<P2PServer> server_;
    std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

// A server that speaks the protocol from a script: it reads each request
// and hands it, parsed, to the script, which answers on the connection.
class ScriptedFiles {
  public:
    using Script = std::function<void(Socket& connection, const Json& request)>;
    explicit ScriptedFiles(Script script);

    std::uint16_t port() const { return host_.port(); }
    QString port_text() const { return QString::number(port()); }
    std::vector<Json> requests() const;
    // The "filename" of each download request, in order.
    std::vector<std::string> downloads() const;

  private:
    Script script_;
    mutable std::mutex mutex_;
    std::vector<Json> requests_;
    LoopbackHost host_;  // last, so its threads end before the rest goes
};

void send_json(Socket& connection, const Json& message);
// Answers "list" with the listing and "download" with the file of that
// name, or "File not found".
ScriptedFiles::Script serve_files(Json listing, std::map<std::string, std::string> files);

// The status texts shown while it lives, each change once, the text shown
// when it was made left out. A text counts as shown when the window
// processed an event, or ran its pending events, while it stood.
class StatusRecorder : public QObject {
  public:
    explicit StatusRecorder(QLabel* status);
    const std::vector<QString>& shown() const { return shown_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void record();

    QLabel* status_;
    QString last_;
    QTimer timer_;
    std::vector<QString> shown_;
};

// Runs work at the first moment the window processes its events.
void when_events_run(std::function<void()> work);

}  // namespace zok::test
