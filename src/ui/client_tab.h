#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/download_batch.h"
#include "client/listing.h"

class QCheckBox;
class QEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;

namespace zok {

class Job;
class TabHost;
class UiPoster;
class Win98Button;
struct ClientSettings;
struct FailureReport;

// The local port of each client the tab builds; 0 lets the client draw one.
using LocalPortSource = std::function<std::uint16_t()>;

// The client tab: finds servers on the LAN, fetches a server's listing and
// downloads chosen files or all of them into a save folder. The tab checks
// the form and shows the dialogs; the listing and the downloads are jobs of
// the core, whose events the tab shows as they are posted to it.
//
// While a job runs, "接続", "選択ダウンロード" and "全てダウンロード" do
// nothing: a second job in the middle of one would change what the running
// one walks through. "中止" cancels it.
class ClientTab : public QWidget {
    Q_OBJECT

  public:
    explicit ClientTab(TabHost& host, LocalPortSource local_port = {});

    void browse_save_folder();
    void discover_peers();
    // Any thread: hands the peer's row to the UI thread.
    void on_peer_found(const std::string& ip, int port, std::optional<std::string> external_ip,
                       std::optional<int> external_port);
    void on_peer_double_click();
    void connect_to_server();
    void download_file();
    void download_all_files();
    // "中止": the running job ends as soon as it can and reports as it ends.
    void cancel_job();
    // The window's close: cancels the running job and waits, a bounded
    // while, until it has cleaned up after itself; nothing it reports is
    // shown any more.
    void close_jobs();

    // While a job runs, from its start until its end is shown.
    bool busy() const { return busy_; }

    // The entries of the last listing a server gave; nothing before the
    // first one. Rows of the file list stand for its leading entries.
    const std::optional<std::vector<ListedFile>>& listing() const { return listing_; }
    void set_listing(std::vector<ListedFile> entries) { listing_ = std::move(entries); }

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
    QProgressBar* progress_bar() const { return progress_bar_; }
    QLabel* progress_label() const { return progress_label_; }
    Win98Button* cancel_button() const { return cancel_button_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* make_connection_frame();
    QWidget* make_discovery_frame();
    QWidget* make_files_frame();
    QLayout* make_progress_row(QWidget* parent);
    QLayout* make_action_row();

    static void report_peer(const std::shared_ptr<UiPoster>& poster, ClientTab* tab,
                            std::uint64_t search, const std::string& ip, int port,
                            const std::optional<std::string>& external_ip,
                            std::optional<int> external_port);
    void show_peer(std::uint64_t search, const QString& row, const QString& status);
    // Splits an address handed over as "HOST:PORT" in the address field
    // into the address and port fields.
    void take_handed_over_address();

    // The entries of the chosen rows, or every entry of the listing, in
    // order; nothing (and the warning shown) when there are none.
    std::optional<std::vector<ListedFile>> selected_files();
    std::optional<std::vector<ListedFile>> all_files();
    // "選択ダウンロード" or, when `all`, "全てダウンロード": the one path of
    // both commands from their entries to the running batch.
    void download(bool all);

    // What the batch does with its guarded files: the user's answer when
    // there are some (nothing when the batch is not to start), skip when
    // there are none.
    std::optional<GuardedFiles> ask_about_guarded(const std::filesystem::path& save_folder,
                                                  const std::vector<ListedFile>& files,
                                                  NameLayout layout);
    // The save folder, or nothing (and the error shown) when it is unusable.
    std::optional<std::filesystem::path> checked_save_folder();
    ClientSettings settings(const QString& ip, long long port) const;

    // Marks a job as running and returns its number, which its posted events
    // carry: events of a job that is no longer the running one are dropped.
    std::uint64_t begin_job();
    void end_job();
    bool is_running(std::uint64_t job) const { return busy_ && job == job_number_; }
    // An event callback for the job's thread: it posts `show`, with the
    // event's arguments, to the UI thread, where it runs on the tab only
    // while `job` is still the running one.
    template <typename Show>
    auto for_job(std::uint64_t job, Show show);

    // The listing's rows were made from it.
    void show_listing(const QString& server, const Listing& listing, const QStringList& rows);
    void show_listing_failure(const QString& server, const FailureReport& failure);
    void show_listing_cancelled();
    void show_connection_error(const QString& server, const FailureReport& failure);

    // Events of a download batch, posted to the UI thread; `all` tells
    // "全てダウンロード" from "選択ダウンロード".
    DownloadBatch::Events batch_events(std::uint64_t job, bool all, const QString& save_text);
    void show_attempt(bool all, const DownloadBatch::Position& position);
    // The batch found nothing answering: it waits for the user's say.
    void ask_to_go_on();
    void show_progress(const DownloadBatch::Progress& progress);
    void show_finished(bool all, const QString& save_text, const DownloadBatch::Outcome& outcome);

    TabHost& host_;
    const std::shared_ptr<UiPoster> poster_;
    const LocalPortSource local_port_;
    // Rows of an earlier search that arrive late are dropped.
    std::atomic<std::uint64_t> search_{0};
    std::optional<std::vector<ListedFile>> listing_;
    // Beside the bar while no job runs: the count and total size of the
    // files listed last.
    QString listing_summary_;
    std::shared_ptr<Job> job_;
    // The running job when it is a download batch.
    std::weak_ptr<DownloadBatch> batch_;
    std::uint64_t job_number_ = 0;
    bool busy_ = false;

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
    QProgressBar* progress_bar_ = nullptr;
    QLabel* progress_label_ = nullptr;
    Win98Button* cancel_button_ = nullptr;
};

}  // namespace zok
