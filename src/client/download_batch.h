#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_settings.h"
#include "client/job.h"
#include "client/save_name.h"

namespace zok {

// Downloads files into a save folder, one after the other on a thread of its
// own, each with up to ATTEMPTS attempts. Every attempt makes the file's
// destination afresh under the save folder and uses a new client. A file
// whose name is missing or refused counts as failed at once, without an
// attempt.
//
// Cancelled, the batch ends at once: the transfer under way stops, its
// partial file is removed and that file is not counted; files already saved
// stay and are counted.
class DownloadBatch : public Job {
  public:
    static constexpr int ATTEMPTS = 3;
    static constexpr std::chrono::milliseconds PAUSE_AFTER_SUCCESS{100};
    static constexpr std::chrono::milliseconds PAUSE_AFTER_FAILED_ATTEMPT{500};
    // Progress is told at most this often, but for its first and last report
    // of each attempt.
    static constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};

    // Where the batch stands.
    struct Position {
        std::size_t index = 0;  // of the file, from 0
        std::size_t count = 0;  // files in the batch
        int successes = 0;
        int failures = 0;
        std::string name;
        int attempt = 0;  // from 1

        int done() const { return successes + failures; }
    };

    struct Progress {
        Position position;
        std::uint64_t received = 0;
        std::uint64_t length = 0;  // of the file's frame
        double bytes_per_second = 0;
    };

    struct Outcome {
        int successes = 0;
        int failures = 0;
        bool cancelled = false;
    };

    // Every event runs on the batch's thread; finished ends it.
    struct Events {
        // Before each attempt.
        std::function<void(const Position&)> attempt;
        // From 0 once the frame's length is known, to that length.
        std::function<void(const Progress&)> progress;
        std::function<void(const Outcome&)> finished;
    };

    // `names` in the order they are fetched; nothing stands for an entry
    // without a name. The layout says where each name goes under the save
    // folder.
    static std::shared_ptr<DownloadBatch> start(ClientSettings settings,
                                                std::vector<std::optional<std::string>> names,
                                                std::filesystem::path save_folder,
                                                NameLayout layout, Events events);

  private:
    DownloadBatch(ClientSettings settings, std::vector<std::optional<std::string>> names,
                  std::filesystem::path save_folder, NameLayout layout, Events events);
    void fetch_all();
    // True once the file is in place.
    bool fetch(Position position, const SaveName& save_as);

    const ClientSettings settings_;
    const std::vector<std::optional<std::string>> names_;
    const std::filesystem::path save_folder_;
    const NameLayout layout_;
    const Events events_;
};

}  // namespace zok
