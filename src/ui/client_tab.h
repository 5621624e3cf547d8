#pragma once

#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QEvent;
class QLineEdit;
class QListWidget;

namespace zok {

struct SaveName;
class UiPoster;
class Win98Button;
class ZOKApp;

// The local port of each client the tab builds; 0 lets the client draw one.
using LocalPortSource = std::function<std::uint16_t()>;

// The client tab: finds servers on the LAN, fetches a server's listing and
// downloads chosen files or all of them into a save folder. Every server
// contact is a new P2PClient, run on the UI thread.
//
// A download loop lets pending events through before each attempt, so that
// its status shows. Meanwhile "接続", "選択ダウンロード" and "全てダウンロード"
// do nothing: a second loop or a new listing in the middle of a loop would
// change what the running loop walks through. Closing the window then ends
// the loop at once, without its closing dialog, so that the program ends.
class ClientTab : public QWidget {
    Q_OBJECT

  public:
    explicit ClientTab(ZOKApp& app, LocalPortSource local_port = {});

    void browse_save_folder();
    void discover_peers();
    // Any thread: hands the peer's row to the UI thread.
    void on_peer_found(const std::string& ip, int port, std::optional<std::string> external_ip,
                       std::optional<int> external_port);
    void on_peer_double_click();
    void connect_to_server();
    void download_file();
    void download_all_files();

    // While a download loop runs.
    bool busy() const { return busy_; }

    QLineEdit* global_ip_entry() const { return global_ip_entry_; }
    QLineEdit* global_port_entry() const { return global_port_entry_; }
    QLineEdit* client_password_entry() const { return client_password_entry_; }
    QCheckBox* client_use_password_var() const { return client_use_password_var_; }
    QListWidget* peer_listbox() const { return peer_listbox_; }
    QListWidget* file_listbox() const { return file_listbox_; }
    QLineEdit* save_entry() const { return save_entry_; }
    Win98Button* connect_button() const { return connect_button_; }
    Win98Button* search_button() const { return search_button_; }
    Win98Button* browse_button() const { return browse_button_; }
    Win98Button* download_button() const { return download_button_; }
    Win98Button* download_all_button() const { return download_all_button_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The connection fields as they stood when a download command was given.
    struct Server {
        std::string ip;
        int port;
        std::string password;
        bool use_password;
    };

    QWidget* make_connection_frame();
    QWidget* make_discovery_frame();
    QWidget* make_files_frame();
    QLayout* make_action_row();

    static void report_peer(const std::shared_ptr<UiPoster>& poster, ClientTab* tab,
                            std::uint64_t search, const std::string& ip, int port,
                            const std::optional<std::string>& external_ip,
                            std::optional<int> external_port);
    void show_peer(std::uint64_t search, const QString& row, const QString& status);

    // The save folder, or nothing (and the error shown) when it is unusable.
    std::optional<std::filesystem::path> checked_save_folder();
    // Up to three attempts; true once the file is in place, false when they
    // failed or the window was closed meanwhile. Each attempt makes its
    // destination afresh under the save folder. status gives the text shown
    // before an attempt, numbered from 1.
    bool fetch(const Server& server, const std::string& name,
               const std::filesystem::path& save_folder, const SaveName& save_as,
               const std::function<QString(int attempt)>& status);

    ZOKApp& app_;
    const std::shared_ptr<UiPoster> poster_;
    const LocalPortSource local_port_;
    // Rows of an earlier search that arrive late are dropped.
    std::atomic<std::uint64_t> search_{0};
    bool busy_ = false;
    bool window_closed_ = false;

    QLineEdit* global_ip_entry_ = nullptr;
    QLineEdit* global_port_entry_ = nullptr;
    QLineEdit* client_password_entry_ = nullptr;
    QCheckBox* client_use_password_var_ = nullptr;
    Win98Button* connect_button_ = nullptr;
    Win98Button* search_button_ = nullptr;
    QListWidget* peer_listbox_ = nullptr;
    QListWidget* file_listbox_ = nullptr;
    QLineEdit* save_entry_ = nullptr;
    Win98Button* browse_button_ = nullptr;
    Win98Button* download_button_ = nullptr;
    Win98Button* download_all_button_ = nullptr;
};

}  // namespace zok
