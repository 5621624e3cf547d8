#pragma once

#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discovery/local_network_discovery.h"
#include "protocol/crypto.h"
#include "ui/dialogs.h"
#include "ui/server_tab.h"
#include "ui/tab_host.h"
#include "ui/ui_poster.h"

class QCloseEvent;
class QSettings;
class QLabel;
class QTabWidget;
class QWidget;

namespace zok {

class ClientTab;

// What tests replace; the program keeps the defaults.
struct ZOKAppSeams {
    // The system's dialogs when empty.
    std::shared_ptr<Dialogs> dialogs{};
    bool crypto_available = CRYPTO_AVAILABLE;
    std::uint16_t discovery_port = DISCOVERY_PORT;
    std::string discovery_destination = "255.255.255.255";
    ServerTabSeams server_tab{};
    // The local port of each client the client tab builds; drawn at random
    // by the client when empty.
    std::function<std::uint16_t()> client_local_port{};
    // Where the form is remembered between runs; nothing remembered when
    // empty, as in tests. The program gives the user's own.
    std::shared_ptr<QSettings> settings{};
};

// The program's one window: title band, menu, the server and client tabs and
// the status bar. Closing it stops what runs in the background.
class ZOKApp : public QMainWindow, public TabHost {
    Q_OBJECT

  public:
    explicit ZOKApp(ZOKAppSeams seams = {});
    ~ZOKApp() override;

    void show_about();
    // The close handler (asked first while the client tab's job runs):
    // remembers the form, stops the sharing and both
    // sides of discovery,
    // cancels the client tab's job, and cuts the background threads off from
    // the window before it goes. Only the cancelled job is waited for, a
    // bounded while, so that it leaves no partial file behind.
    void on_closing();

    void set_status(const QString& text) override;

    QLabel* status_label() const { return status_label_; }
    QTabWidget* notebook() const { return notebook_; }
    Dialogs& dialogs() const override { return *dialogs_; }
    // The one LAN discovery both tabs share; threads that use it hold it
    // through shared_discovery(), so it outlives them.
    LocalNetworkDiscovery& discovery() { return *discovery_; }
    const std::shared_ptr<LocalNetworkDiscovery>& shared_discovery() const override {
        return discovery_;
    }
    ServerTab* server_tab() const { return server_tab_; }
    ClientTab* client_tab() const { return client_tab_; }
    const std::shared_ptr<UiPoster>& poster() const override { return poster_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* make_title_band();
    void make_menu();
    QTabWidget* make_notebook(ZOKAppSeams& seams);
    static QWidget* scrolling(QWidget* tab);
    QWidget* make_status_bar();

    std::shared_ptr<Dialogs> dialogs_;
    const std::shared_ptr<QSettings> settings_;
    std::shared_ptr<UiPoster> poster_;
    std::shared_ptr<LocalNetworkDiscovery> discovery_;
    QTabWidget* notebook_ = nullptr;
    ServerTab* server_tab_ = nullptr;
    ClientTab* client_tab_ = nullptr;
    QLabel* status_label_ = nullptr;
};

}  // namespace zok
