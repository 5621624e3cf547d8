#pragma once

#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/p2p_server.h"
#include "server/sharing_session.h"

class QCheckBox;
class QComboBox;
class QTimer;
class QLineEdit;
class QPlainTextEdit;

namespace zok {

class TabHost;
class Win98Button;

// The outside addresses the server tab reaches; tests point them at loopback.
using ServerTabSeams = SharingSeams;

// The first tab: the shared folder, password and port, the addresses the
// server can be reached at, start and stop, and the server log. What start
// begins is a SharingSession; the tab checks the form and shows the
// session's reports.
class ServerTab : public QWidget {
    Q_OBJECT

  public:
    ServerTab(TabHost& host, ServerTabSeams seams);

    // Appends "[HH:MM:SS] message" to the log and shows the message in the
    // status bar. Any thread: other threads hand the change to the UI thread.
    void log_server(const std::string& message);
    // log_server as a callback that stays safe to call, from any thread,
    // after the window has gone. Every session's lines, its server's
    // included, go through it.
    const LogCallback& log_sink() const { return log_sink_; }

    void browse_folder();
    void copy_external_address();
    void copy_local_address();
    void copy_tunnel_address();
    // Checks the form and starts sharing; returns at once.
    void start_server();
    // Ends the sharing, if any, at whatever stage it is.
    void stop_server();
    // Lets the address chosen in the list of blocked ones in again.
    void unblock_selected();

    // The sharing started last, until it is stopped.
    const std::shared_ptr<SharingSession>& session() const { return session_; }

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
    Win98Button* copy_local_button() const { return copy_local_button_; }
    // The tunnel's public address, to hand to whoever fetches the files.
    QLineEdit* tunnel_address_entry() const { return tunnel_address_entry_; }
    Win98Button* copy_tunnel_button() const { return copy_tunnel_button_; }
    Win98Button* start_btn() const { return start_btn_; }
    Win98Button* stop_btn() const { return stop_btn_; }
    QPlainTextEdit* server_log() const { return server_log_; }
    // The addresses the running server blocks, and "ブロック解除".
    QComboBox* blocked_list() const { return blocked_list_; }
    Win98Button* unblock_button() const { return unblock_button_; }

  private:
    class Reporter;

    QWidget* make_settings();
    QWidget* make_address_box();
    QWidget* make_buttons();
    QWidget* make_log();
    LogCallback make_log_sink();

    // Takes a line for the log and its text for the status bar. Lines come
    // one event each; while `more_coming`, they wait and show together with
    // the later ones, laid out once instead of each on its own.
    void add_log_line(const QString& line, const QString& status, bool more_coming);
    void show_pending_lines();
    // Keeps the log's last 5,000 lines, below one line that says
    // how many went before them.
    void drop_old_lines();
    // Whether reports of the start numbered `run` are still to be shown.
    bool shows(std::uint64_t run) const;
    void show_external_address(const std::optional<MappedAddress>& address);
    void show_local_address(const QString& address);
    void show_outcome(StartupOutcome outcome, const PublicAddress& tunnel,
                      const std::string& advice);
    void reset_addresses();
    // Brings the list of blocked addresses up to date with the server's.
    void show_blocked();
    // The form is read-only while sharing, so it never shows what is not
    // being shared.
    void set_form_editable(bool editable);
    // Puts the address on the clipboard and says so: `copied` in the status
    // bar and in a dialog.
    void copy_address(const QString& address, const QString& copied);

    TabHost& host_;
    const ServerTabSeams seams_;
    // Lines other threads have posted to the UI thread that it has not taken
    // yet.
    const std::shared_ptr<std::atomic<int>> lines_in_flight_;
    const LogCallback log_sink_;
    std::shared_ptr<SharingSession> session_;
    // Counts the starts; a report names the start it belongs to.
    std::uint64_t runs_ = 0;
    // Lines taken and not shown yet, oldest first, and the status bar text of
    // the last of them.
    QString pending_lines_;
    int pending_count_ = 0;
    QString pending_status_;
    // Lines the log has dropped so far.
    long long dropped_lines_ = 0;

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
    Win98Button* copy_local_button_ = nullptr;
    QLineEdit* tunnel_address_entry_ = nullptr;
    Win98Button* copy_tunnel_button_ = nullptr;
    Win98Button* start_btn_ = nullptr;
    Win98Button* stop_btn_ = nullptr;
    QPlainTextEdit* server_log_ = nullptr;
    QComboBox* blocked_list_ = nullptr;
    Win98Button* unblock_button_ = nullptr;
    QTimer* blocked_timer_ = nullptr;
};

}  // namespace zok
