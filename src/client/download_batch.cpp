#include "client/download_batch.h"

#include <exception>
#include <utility>

#include "client/save_folder.h"

namespace zok {

namespace {

using Clock = std::chrono::steady_clock;

// Events left out are not told.
DownloadBatch::Events told(DownloadBatch::Events events) {
    if (!events.attempt) events.attempt = [](const DownloadBatch::Position&) {};
    if (!events.progress) events.progress = [](const DownloadBatch::Progress&) {};
    if (!events.finished) events.finished = [](const DownloadBatch::Outcome&) {};
    return events;
}

// Hands on what a transfer received, no more often than PROGRESS_INTERVAL
// but for the start and the end, with the rate since the start.
class ProgressReporter {
  public:
    ProgressReporter(const DownloadBatch::Position& position,
                     const std::function<void(const DownloadBatch::Progress&)>& report)
        : position_(position), report_(report) {}

    void operator()(std::uint64_t received, std::uint64_t length) {
        const auto now = Clock::now();
        if (received == 0) started_ = now;
        if (received != 0 && received != length && now - last_ < DownloadBatch::PROGRESS_INTERVAL) {
            return;
        }
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        report_({.position = position_,
                 .received = received,
                 .length = length,
                 .bytes_per_second = seconds > 0 ? static_cast<double>(received) / seconds : 0});
    }

  private:
    const DownloadBatch::Position& position_;
    const std::function<void(const DownloadBatch::Progress&)>& report_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point last_ = started_;
};

}  // namespace

std::shared_ptr<DownloadBatch> DownloadBatch::start(ClientSettings settings,
                                                    std::vector<std::optional<std::string>> names,
                                                    std::filesystem::path save_folder,
                                                    NameLayout layout, Events events) {
    std::shared_ptr<DownloadBatch> batch(new DownloadBatch(
        std::move(settings), std::move(names), std::move(save_folder), layout, std::move(events)));
    batch->run([batch] { batch->fetch_all(); });
    return batch;
}

DownloadBatch::DownloadBatch(ClientSettings settings, std::vector<std::optional<std::string>> names,
                             std::filesystem::path save_folder, NameLayout layout, Events events)
    : settings_(std::move(settings)),
      names_(std::move(names)),
      save_folder_(std::move(save_folder)),
      layout_(layout),
      events_(told(std::move(events))) {}

void DownloadBatch::fetch_all() {
    Position position;
    position.count = names_.size();
    for (; position.index < names_.size() && !cancelled(); ++position.index) {
        const std::optional<std::string>& name = names_[position.index];
        const std::optional<SaveName> save_as = name ? save_name(*name, layout_) : std::nullopt;
        if (!save_as) {
            ++position.failures;
            continue;
        }
        position.name = *name;
        const bool fetched = fetch(position, *save_as);
        if (fetched) {
            ++position.successes;
            if (cancellation().wait_for(PAUSE_AFTER_SUCCESS)) break;
        } else if (!cancelled()) {
            ++position.failures;
        }
    }
    events_.finished(
        {.successes = position.successes, .failures = position.failures, .cancelled = cancelled()});
}

bool DownloadBatch::fetch(Position position, const SaveName& save_as) {
    for (position.attempt = 1; position.attempt <= ATTEMPTS; ++position.attempt) {
        events_.attempt(position);
        try {
            const Destination destination = SaveFolder(save_folder_).destination(save_as);
            settings_.client(cancellation())
                .download_file_to(position.name, destination,
                                  ProgressReporter(position, events_.progress));
            return true;
        } catch (const std::exception&) {
            if (cancelled() || (position.attempt < ATTEMPTS &&
                                cancellation().wait_for(PAUSE_AFTER_FAILED_ATTEMPT))) {
                return false;
            }
        }
    }
    return false;
}

}  // namespace zok
