#include "client/download_batch.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/failure.h"
#include "client/save_folder.h"
#include "sys/file_system.h"

namespace zok {

namespace {

using Clock = std::chrono::steady_clock;

// Events left out are not told.
DownloadBatch::Events told(DownloadBatch::Events events) {
    if (!events.attempt) events.attempt = [](const DownloadBatch::Position&) {};
    if (!events.progress) events.progress = [](const DownloadBatch::Progress&) {};
    if (!events.finished) events.finished = [](const DownloadBatch::Outcome&) {};
    if (!events.unanswered) events.unanswered = [] {};
    return events;
}

// What a listed size weighs: nothing when it is missing or no count of bytes.
std::uint64_t weight_of(const ListedFile& file) {
    constexpr double most = 9.0e18;  // below 2^63
    if (!file.size || !std::isfinite(*file.size) || *file.size <= 0) return 0;
    return static_cast<std::uint64_t>(std::min(*file.size, most));
}

}  // namespace

// Where the batch stands, shared by its transfers; every event is told under
// its lock, so events come one at a time and in the order of what they tell.
struct DownloadBatch::Tally {
    Tally(const std::vector<ListedFile>& files, const Events& told)
        : events(told), count(files.size()), reasons(files.size()), credited(files.size()) {
        for (const ListedFile& file : files) weights.push_back(weight_of(file));
        for (const std::uint64_t weight : weights) bytes_total += weight;
    }

    Position position(std::size_t index, const std::string& name, int attempt) const {
        return {.index = index, .count = count, .name = name, .attempt = attempt};
    }

    // Raises what the file counts for in the batch's bytes to `bytes` of it.
    void credit(std::size_t index, std::uint64_t bytes) {
        bytes = std::min(bytes, weights[index]);
        if (bytes > credited[index]) {
            bytes_done += bytes - credited[index];
            credited[index] = bytes;
        }
    }

    // Counts the file; true when it makes UNANSWERED_IN_A_ROW files in a
    // row that failed because nothing answered, the first time only.
    bool finish(std::size_t index, Ending ending) {
        credit(index, weights[index]);
        switch (ending.kind) {
            case Ending::Kind::saved:
                ++successes;
                unanswered_in_a_row = 0;
                break;
            case Ending::Kind::skipped:
                ++skipped;
                break;
            case Ending::Kind::failed:
                ++failures;
                reasons[index] = std::move(ending.reason);
                unanswered_in_a_row = ending.unanswered ? unanswered_in_a_row + 1 : 0;
                break;
        }
        report(Clock::now());
        if (asked || unanswered_in_a_row < UNANSWERED_IN_A_ROW) return false;
        asked = true;
        return true;
    }

    int finished() const { return successes + failures + skipped; }

    // Takes the file's place for it; false when an earlier file took a
    // place that the system takes for the same but is spelled otherwise.
    bool claim(const SaveName& save_as) {
        if (!file_system::NAMES_IGNORE_CASE) return true;
        std::string place = place_of(save_as);
        const auto [claimed, added] = places.try_emplace(file_system::name_key(place), place);
        return added || claimed->second == place;
    }

    // Tells the progress when PROGRESS_INTERVAL has passed since the last
    // report, or when the batch's bytes are all done.
    void report(Clock::time_point now) {
        const bool complete = finished() == static_cast<int>(count);
        if (reported && (complete ? reported_bytes == bytes_done && reported_done == count
                                  : now - reported_at < PROGRESS_INTERVAL)) {
            return;
        }
        reported = true;
        reported_at = now;
        reported_bytes = bytes_done;
        reported_done = static_cast<std::size_t>(finished());
        const double seconds = std::chrono::duration<double>(now - started).count();
        events.progress(
            {.done = finished(),
             .count = count,
             .bytes_done = bytes_done,
             .bytes_total = bytes_total,
             .bytes_per_second = seconds > 0 ? static_cast<double>(bytes_received) / seconds : 0});
    }

    Outcome outcome(const std::vector<ListedFile>& files, bool cancelled) const {
        Outcome outcome{.successes = successes,
                        .failures = failures,
                        .skipped = skipped,
                        .unprocessed = static_cast<int>(count) - finished(),
                        .cancelled = cancelled,
                        .failed = {}};
        for (std::size_t index = 0; index < count; ++index) {
            if (reasons[index]) {
                outcome.failed.push_back({files[index].name.value_or(""), *reasons[index]});
            }
        }
        return outcome;
    }

    std::mutex mutex;
    const Events& events;
    const std::size_t count;
    std::size_t next = 0;  // the first file no transfer has taken
    int successes = 0;
    int failures = 0;
    int skipped = 0;
    int unanswered_in_a_row = 0;
    bool asked = false;
    std::vector<std::optional<std::string>> reasons;  // of the failed files
    // Each place taken, by what the system compares.
    std::unordered_map<std::string, std::string> places;
    std::vector<std::uint64_t> weights;
    std::vector<std::uint64_t> credited;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_received = 0;
    const Clock::time_point started = Clock::now();
    bool reported = false;
    Clock::time_point reported_at{};
    std::uint64_t reported_bytes = 0;
    std::size_t reported_done = 0;
};

// Hands what one attempt receives to the tally: the share of the frame
// received counts for the same share of the file's listed size.
class DownloadBatch::TransferProgress {
  public:
    TransferProgress(Tally& tally, std::size_t index) : tally_(&tally), index_(index) {}

    void operator()(std::uint64_t received, std::uint64_t length) {
        std::lock_guard lock(tally_->mutex);
        tally_->bytes_received += received - std::min(received, received_);
        received_ = received;
        const double share =
            length == 0 ? 1.0 : static_cast<double>(received) / static_cast<double>(length);
        tally_->credit(index_, static_cast<std::uint64_t>(
                                   share * static_cast<double>(tally_->weights[index_])));
        tally_->report(Clock::now());
    }

  private:
    Tally* tally_;
    std::size_t index_;
    std::uint64_t received_ = 0;
};

std::shared_ptr<DownloadBatch> DownloadBatch::start(ClientSettings settings,
                                                    std::vector<ListedFile> files,
                                                    std::filesystem::path save_folder,
                                                    NameLayout layout, GuardedFiles guarded,
                                                    Events events) {
    std::shared_ptr<DownloadBatch> batch(new DownloadBatch(std::move(settings), std::move(files),
                                                           std::move(save_folder), layout, guarded,
                                                           std::move(events)));
    batch->run([batch] { batch->fetch_all(); });
    return batch;
}

DownloadBatch::DownloadBatch(ClientSettings settings, std::vector<ListedFile> files,
                             std::filesystem::path save_folder, NameLayout layout,
                             GuardedFiles guarded, Events events)
    : settings_(std::move(settings)),
      files_(std::move(files)),
      save_folder_(std::move(save_folder)),
      layout_(layout),
      guarded_(guarded),
      events_(told(std::move(events))) {}

void DownloadBatch::fetch_all() {
    Tally tally(files_, events_);
    std::mutex failure_mutex;
    std::exception_ptr failure;
    // What escapes a transfer (an event that throws) ends the whole batch
    // and then the job, as it would with one transfer.
    const auto transfer = [&] {
        try {
            transfer_files(tally);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            cancel();
        }
    };
    {
        std::vector<std::jthread> helpers;
        try {
            for (std::size_t i = 1; i < std::min(MAX_TRANSFERS, files_.size()); ++i) {
                helpers.emplace_back(transfer);
            }
        } catch (const std::system_error&) {
            // Fewer transfers at once: the ones started take every file.
        }
        transfer();
    }
    if (failure) std::rethrow_exception(failure);
    std::lock_guard lock(tally.mutex);
    events_.finished(tally.outcome(files_, cancelled()));
}

void DownloadBatch::transfer_files(Tally& tally) {
    const auto failed = [](std::string_view reason) {
        return Ending{.kind = Ending::Kind::failed, .reason = std::string(reason)};
    };
    for (;;) {
        std::size_t index = 0;
        std::optional<SaveName> save_as;
        wait_while_held();
        {
            // Taking a file and telling its first attempt are one step, so
            // that files are told in the batch's order.
            std::lock_guard lock(tally.mutex);
            if (cancelled() || tally.next == files_.size()) return;
            if (held()) continue;
            index = tally.next++;
            const std::optional<std::string>& name = files_[index].name;
            if (!name) {
                tally.finish(index, failed(NO_NAME_REASON));
                continue;
            }
            save_as = save_name(*name, layout_);
            if (!save_as) {
                tally.finish(index, failed(REFUSED_NAME_REASON));
                continue;
            }
            if (!tally.claim(*save_as)) {
                tally.finish(index, failed(CASE_CLASH_REASON));
                continue;
            }
            if (skips(*save_as)) {
                tally.finish(index, {.kind = Ending::Kind::skipped});
                continue;
            }
            events_.attempt(tally.position(index, *name, 1));
        }
        Ending ending = fetch(tally, index, *files_[index].name, *save_as);
        // A transfer cut short by the cancel is not counted.
        if (ending.kind == Ending::Kind::failed && cancelled()) return;
        std::lock_guard lock(tally.mutex);
        if (tally.finish(index, std::move(ending))) {
            hold_back();
            events_.unanswered();
        }
    }
}

void DownloadBatch::go_on(bool go) {
    {
        std::lock_guard lock(hold_mutex_);
        held_ = false;
    }
    hold_changed_.notify_all();
    if (!go) cancel();
}

void DownloadBatch::hold_back() {
    std::lock_guard lock(hold_mutex_);
    held_ = true;
}

bool DownloadBatch::held() {
    std::lock_guard lock(hold_mutex_);
    return held_;
}

void DownloadBatch::wait_while_held() {
    std::unique_lock lock(hold_mutex_);
    // A cancel does not tell this wait, so it looks now and then.
    while (held_ && !cancelled()) hold_changed_.wait_for(lock, std::chrono::milliseconds(100));
}

bool DownloadBatch::skips(const SaveName& save_as) const {
    if (guarded_ == GuardedFiles::save) return false;
    if (is_hidden(save_as)) return true;
    try {
        return SaveFolder(save_folder_).holds(save_as);
    } catch (const std::exception&) {
        return false;  // the attempt tells why the save folder is out of reach
    }
}

DownloadBatch::Ending DownloadBatch::fetch(Tally& tally, std::size_t index, const std::string& name,
                                           const SaveName& save_as) {
    std::string reason;
    bool unanswered = false;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            std::lock_guard lock(tally.mutex);
            events_.attempt(tally.position(index, name, attempt));
        }
        try {
            Destination destination = SaveFolder(save_folder_).destination(save_as);
            destination.may_replace = guarded_ == GuardedFiles::save;
            settings_.client(cancellation())
                .download_file_to(name, destination, TransferProgress(tally, index));
            return {.kind = Ending::Kind::saved};
        } catch (const std::exception& error) {
            const FailureReport report = report_of(error);
            // Its place was taken while it came.
            if (guarded_ == GuardedFiles::skip && report.kind == FILE_EXISTS_ERROR) {
                return {.kind = Ending::Kind::skipped};
            }
            reason = report.text;
            unanswered = report.kind == CONNECTION_REFUSED_ERROR || report.kind == TIMEOUT_ERROR;
        }
        if (cancelled() ||
            (attempt < ATTEMPTS && cancellation().wait_for(PAUSE_AFTER_FAILED_ATTEMPT))) {
            break;
        }
    }
    return {.kind = Ending::Kind::failed, .reason = reason, .unanswered = unanswered};
}

}  // namespace zok
