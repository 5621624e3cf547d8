#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client_settings.h"
#include "client/guarded_files.h"
#include "client/job.h"
#include "client/listing.h"
#include "client/save_name.h"

namespace zok {

// Downloads files into a save folder, up to MAX_TRANSFERS at once, each file
// with up to ATTEMPTS attempts. Files start in the order given. Every attempt
// makes the file's destination afresh under the save folder and uses a new
// client, so every transfer has a connection of its own. A file whose name is
// missing or refused counts as failed at once, without an attempt. Guarded
// files (see GuardedFiles) are skipped unless the batch may save them: a
// skipped file is looked at again as its turn comes, and one whose place is
// taken while it comes is skipped too, its partial file removed. Where the
// system does not tell letter case apart, a file whose place differs from an
// earlier file's only in case fails.
//
// Cancelled, the batch ends at once: every transfer under way stops, its
// partial file is removed and that file is not counted; files already saved
// stay and are counted.
class DownloadBatch : public Job {
  public:
    static constexpr std::size_t MAX_TRANSFERS = 4;
    static constexpr int ATTEMPTS = 3;
    static constexpr std::chrono::milliseconds PAUSE_AFTER_FAILED_ATTEMPT{500};
    // Progress is told at most this often, but for the report that reaches
    // the batch's size.
    static constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};
    // Files in a row that failed because nothing answered before the batch
    // asks whether to go on (Events::unanswered).
    static constexpr int UNANSWERED_IN_A_ROW = 2;

    // An attempt about to start.
    struct Position {
        std::size_t index = 0;  // of the file, from 0
        std::size_t count = 0;  // files in the batch
        std::string name;
        int attempt = 0;  // from 1
    };

    // The whole batch, weighed by the sizes the listing gave: finished files
    // (saved or failed) count whole, files under way as far as they came.
    // Never falls between reports of one batch.
    struct Progress {
        int done = 0;  // files finished or skipped
        std::size_t count = 0;
        std::uint64_t bytes_done = 0;
        std::uint64_t bytes_total = 0;
        // Of the bytes received by the batch's transfers since it started.
        double bytes_per_second = 0;
    };

    // A file that counted as failed, and why its last attempt failed.
    struct FailedFile {
        std::string name;  // empty for an entry without one
        std::string reason;
    };

    struct Outcome {
        int successes = 0;
        int failures = 0;
        int skipped = 0;      // guarded files left alone
        int unprocessed = 0;  // not finished when the batch was cancelled
        bool cancelled = false;
        // In the order of the batch.
        std::vector<FailedFile> failed;
    };

    // Told one at a time, on one of the batch's threads; finished ends them.
    // An event must not call into the batch.
    struct Events {
        // Before each attempt.
        std::function<void(const Position&)> attempt;
        std::function<void(const Progress&)> progress;
        std::function<void(const Outcome&)> finished;
        // Once a batch, when UNANSWERED_IN_A_ROW files in a row failed
        // because nothing answered: no further file starts until go_on().
        std::function<void()> unanswered{};
    };

    // Any thread, after Events::unanswered: true lets the batch take its
    // next files, false ends it as a cancel does.
    void go_on(bool go);

    // A file's reason when its entry has no name, and when its name cannot
    // be saved.
    static constexpr std::string_view NO_NAME_REASON = "名前がありません";
    static constexpr std::string_view REFUSED_NAME_REASON = "保存できない名前です";
    // Where the system does not tell letter case apart in names: a file
    // whose place differs from an earlier file's only in case, which it
    // would replace.
    static constexpr std::string_view CASE_CLASH_REASON =
        "先のファイルと大文字・小文字だけが違う名前です";

    // The listing's entries to fetch, in order. The layout says where each
    // name goes under the save folder.
    static std::shared_ptr<DownloadBatch> start(ClientSettings settings,
                                                std::vector<ListedFile> files,
                                                std::filesystem::path save_folder,
                                                NameLayout layout, GuardedFiles guarded,
                                                Events events);

  private:
    struct Tally;
    class TransferProgress;
    // How a file's turn ended; a failure comes with its reason.
    struct Ending {
        enum class Kind { saved, skipped, failed } kind;
        std::string reason{};
        // Failed because nothing answered.
        bool unanswered = false;
    };

    DownloadBatch(ClientSettings settings, std::vector<ListedFile> files,
                  std::filesystem::path save_folder, NameLayout layout, GuardedFiles guarded,
                  Events events);
    void fetch_all();
    // Fetches the next file not taken yet until none is left.
    void transfer_files(Tally& tally);
    // Holds new files back from when the batch asks until it is answered.
    void hold_back();
    void wait_while_held();
    bool held();
    // Whether the file is to be skipped as guarded.
    bool skips(const SaveName& save_as) const;
    // Its first attempt was told already.
    Ending fetch(Tally& tally, std::size_t index, const std::string& name, const SaveName& save_as);

    const ClientSettings settings_;
    const std::vector<ListedFile> files_;
    const std::filesystem::path save_folder_;
    const NameLayout layout_;
    const GuardedFiles guarded_;
    const Events events_;
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool held_ = false;
};

}  // namespace zok
