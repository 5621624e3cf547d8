// The listing and download-batch jobs on real loopback servers and real
// folders: their events, their counts and how they end when cancelled.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "client/download_batch.h"
#include "client/listing_job.h"
#include "client/loopback_host.h"
#include "client/scripted_server.h"
#include "client/test_data.h"
#include "protocol/frame.h"
#include "protocol/wire_json.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server that answers each download with the answer given for its file
// name, and "File not found" for the rest.
class FileServer {
  public:
    explicit FileServer(std::map<std::string, test::Answer> answers)
        : answers_(std::move(answers)), host_([this](Socket connection, Endpoint) {
              connection.set_timeout(10s);
              const std::optional<Bytes> frame = receive_data(connection);
              if (!frame) return;
              const std::string name = parse_wire_json(test::text_of(*frame)).value("filename", "");
              {
                  std::lock_guard lock(mutex_);
                  asked_.push_back(name);
              }
              const auto answer = answers_.find(name);
              if (answer == answers_.end()) {
                  test::send_text(connection,
                                  R"({"status": "error", "message": "File not found"})");
              } else {
                  answer->second(connection);
              }
          }) {}

    std::uint16_t port() const { return host_.port(); }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    const std::map<std::string, test::Answer> answers_;
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    test::LoopbackHost host_;
};

// Sends the success response and the first part of a long frame, in two
// pieces far enough apart that the second is reported, then waits for the
// client to go.
test::Answer stall_after(std::size_t sent, std::uint32_t length) {
    return [sent, length](Socket& connection) {
        test::send_text(connection, R"({"status": "success", "size": 1})");
        connection.send_all(encode_frame_header(length));
        connection.send_all(test::pattern_bytes(sent / 2));
        std::this_thread::sleep_for(DownloadBatch::PROGRESS_INTERVAL * 2);
        connection.send_all(test::pattern_bytes(sent - sent / 2));
        std::uint8_t byte = 0;
        connection.receive_some({&byte, 1});
    };
}

ClientSettings settings_for(std::uint16_t port) {
    return {.host = "127.0.0.1",
            .port = port,
            .password = "",
            .use_password = false,
            .local_port = test::free_tcp_and_udp_port};
}

// What a batch reported, gathered from its thread.
struct Recorded {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DownloadBatch::Position> attempts;
    std::vector<DownloadBatch::Progress> progress;
    std::optional<DownloadBatch::Outcome> outcome;

    // Calls `react` (on the batch's thread) with every event's kind.
    DownloadBatch::Events events(std::function<void(const char*, const Recorded&)> react = {}) {
        const auto reacted = [this, react](const char* kind) {
            if (react) react(kind, *this);
        };
        return {.attempt =
                    [this, reacted](const DownloadBatch::Position& position) {
                        {
                            std::lock_guard lock(mutex);
                            attempts.push_back(position);
                        }
                        reacted("attempt");
                    },
                .progress =
                    [this, reacted](const DownloadBatch::Progress& report) {
                        {
                            std::lock_guard lock(mutex);
                            progress.push_back(report);
                        }
                        reacted("progress");
                    },
                .finished =
                    [this](const DownloadBatch::Outcome& ended) {
                        std::lock_guard lock(mutex);
                        outcome = ended;
                        changed.notify_all();
                    }};
    }
};

TEST(DownloadBatch, ProgressRunsFromZeroToTheFrameLength) {
    const Bytes content = test::pattern_bytes(5 * 1024 * 1024 + 3);
    FileServer server({{"big.bin", test::respond_with_payload(content)}});
    test::TempFolder save;
    Recorded recorded;

    const auto batch = DownloadBatch::start(settings_for(server.port()), {"big.bin"}, save.path(),
                                            NameLayout::flat, recorded.events());

    ASSERT_TRUE(batch->wait_ended(30s));
    ASSERT_TRUE(recorded.outcome);
    EXPECT_EQ(recorded.outcome->successes, 1);
    EXPECT_EQ(recorded.outcome->failures, 0);
    EXPECT_FALSE(recorded.outcome->cancelled);
    EXPECT_EQ(test::read_file(save.path() / "big.bin"), test::text_of(content));
    ASSERT_GE(recorded.progress.size(), 2u);
    EXPECT_EQ(recorded.progress.front().received, 0u);
    EXPECT_EQ(recorded.progress.back().received, content.size());
    for (std::size_t i = 0; i < recorded.progress.size(); ++i) {
        const DownloadBatch::Progress& report = recorded.progress[i];
        EXPECT_EQ(report.length, content.size());
        EXPECT_EQ(report.position.name, "big.bin");
        EXPECT_EQ(report.position.attempt, 1);
        EXPECT_GE(report.bytes_per_second, 0);
        if (i > 0) {
            EXPECT_GE(report.received, recorded.progress[i - 1].received);
        }
    }
    EXPECT_GT(recorded.progress.back().bytes_per_second, 0);
}

TEST(DownloadBatch, CountsAttemptsAndNamesInOrder) {
    FileServer server({{"good.txt", test::respond_with_payload(test::pattern_bytes(10))}});
    test::TempFolder save;
    Recorded recorded;

    const auto batch = DownloadBatch::start(
        settings_for(server.port()), {"missing.txt", std::nullopt, "../out.txt", "sub/good.txt"},
        save.path(), NameLayout::flat, recorded.events());

    ASSERT_TRUE(batch->wait_ended(30s));
    EXPECT_EQ(recorded.outcome->successes, 0);
    EXPECT_EQ(recorded.outcome->failures, 4);
    // Three attempts of the missing file; the nameless entry counts at
    // once; only the last part of a name is kept, and "sub/good.txt" is not
    // what the server has.
    EXPECT_EQ(server.asked(),
              (std::vector<std::string>{"missing.txt", "missing.txt", "missing.txt", "../out.txt",
                                        "../out.txt", "../out.txt", "sub/good.txt", "sub/good.txt",
                                        "sub/good.txt"}));
    std::vector<std::pair<std::size_t, int>> attempts;
    for (const auto& position : recorded.attempts) {
        attempts.emplace_back(position.index, position.attempt);
        EXPECT_EQ(position.count, 4u);
    }
    EXPECT_EQ(attempts,
              (std::vector<std::pair<std::size_t, int>>{
                  {0, 1}, {0, 2}, {0, 3}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 2}, {3, 3}}));
    EXPECT_EQ(recorded.attempts.back().failures, 3);
    EXPECT_TRUE(test::folder_entries(save.path()).empty());
}

// Cancelled at each stage, a batch ends at once: files saved stay and
// count, the file under way leaves nothing and does not count.
TEST(DownloadBatch, CancelledAtAnyStageLeavesNoPartialFile) {
    struct Case {
        const char* what;
        // When to cancel, on the batch's thread; without it the test cancels
        // 300 ms after the first attempt began.
        std::function<bool(const char* kind, const Recorded& recorded)> when;
        bool server_silent;
        // In the save folder as it was cancelled, a partial file included.
        std::size_t entries_then;
        int successes;
        std::vector<std::string> saved;
        std::vector<std::string> asked;
    };
    const auto second_file = [](const Recorded& recorded) {
        return !recorded.attempts.empty() && recorded.attempts.back().index == 1;
    };
    const Case cases[] = {
        {"before the first connection",
         [](const char* kind, const Recorded&) { return std::string(kind) == "attempt"; },
         false,
         0,
         0,
         {},
         {}},
        {"during the punches to a server that never answers", {}, true, 0, 0, {}, {}},
        {"between files, once the first is saved",
         [](const char* kind, const Recorded& recorded) {
             return std::string(kind) == "progress" && !recorded.progress.empty() &&
                    recorded.progress.back().received == recorded.progress.back().length;
         },
         false,
         1,
         1,
         {"a.bin"},
         {"a.bin"}},
        {"mid-frame of the second file",
         [second_file](const char* kind, const Recorded& recorded) {
             return std::string(kind) == "progress" && second_file(recorded) &&
                    recorded.progress.back().received > 0;
         },
         false,
         2,
         1,
         {"a.bin"},
         {"a.bin", "b.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileServer server({{"a.bin", test::respond_with_payload(test::pattern_bytes(1000))},
                           {"b.bin", stall_after(1 << 20, 8u << 20)}});
        // Nothing listens there: the connection is refused, the punches
        // unanswered, for some fifteen seconds.
        const std::uint16_t port = c.server_silent ? test::free_tcp_and_udp_port() : server.port();
        test::TempFolder save;
        Recorded recorded;
        std::shared_ptr<DownloadBatch> batch;
        std::mutex batch_mutex;
        std::optional<Clock::time_point> cancelled_at;
        std::size_t entries_then = 0;
        {
            std::lock_guard lock(batch_mutex);
            batch = DownloadBatch::start(
                settings_for(port), {"a.bin", "b.bin"}, save.path(), NameLayout::flat,
                recorded.events([&](const char* kind, const Recorded& seen) {
                    std::lock_guard batch_lock(batch_mutex);
                    std::unique_lock seen_lock(recorded.mutex);
                    if (!cancelled_at && c.when && c.when(kind, seen)) {
                        entries_then = test::folder_entries(save.path()).size();
                        cancelled_at = Clock::now();
                        batch->cancel();
                    }
                }));
        }

        if (!c.when) {
            ASSERT_TRUE(test::wait_for(
                [&] {
                    std::lock_guard lock(recorded.mutex);
                    return !recorded.attempts.empty();
                },
                10s));
            std::this_thread::sleep_for(300ms);
            std::lock_guard lock(batch_mutex);
            entries_then = test::folder_entries(save.path()).size();
            cancelled_at = Clock::now();
            batch->cancel();
        }

        ASSERT_TRUE(batch->wait_ended(5s));
        ASSERT_TRUE(cancelled_at);
        // At once, against the fifteen seconds a silent server would hold it;
        // the band leaves room for a loaded machine and the sanitizers.
        EXPECT_LT(Clock::now() - *cancelled_at, 3s);
        EXPECT_EQ(entries_then, c.entries_then);
        ASSERT_TRUE(recorded.outcome);
        EXPECT_TRUE(recorded.outcome->cancelled);
        EXPECT_EQ(recorded.outcome->successes, c.successes);
        EXPECT_EQ(recorded.outcome->failures, 0);
        EXPECT_EQ(test::folder_entries(save.path()), c.saved);
        if (!c.server_silent) {
            EXPECT_EQ(server.asked(), c.asked);
        }
    }
}

TEST(ListingJob, ReportsTheListingOrTheFailure) {
    test::ScriptedServer listing(
        test::respond(R"({"status": "success", "files": [{"name": "a.txt", "size": 1}]})"));
    test::ScriptedServer refusing(
        test::respond(R"({"status": "error", "message": "Unauthorized"})"));
    std::mutex mutex;
    std::optional<Listing> files;
    std::optional<FailureReport> failure;
    const ListingJob::Events events{.listed =
                                        [&](Listing listed) {
                                            std::lock_guard lock(mutex);
                                            files = std::move(listed);
                                        },
                                    .failed =
                                        [&](const FailureReport& report) {
                                            std::lock_guard lock(mutex);
                                            failure = report;
                                        },
                                    .cancelled = {}};

    ASSERT_TRUE(ListingJob::start(settings_for(listing.port()), events)->wait_ended(30s));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->entries, (std::vector<ListedFile>{{.name = "a.txt", .size = 1}}));
    EXPECT_EQ(files->whole, 1u);
    EXPECT_FALSE(files->failure);
    ASSERT_TRUE(ListingJob::start(settings_for(refusing.port()), events)->wait_ended(30s));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, "Exception");
    EXPECT_EQ(failure->text, "Unauthorized");
}

TEST(ListingJob, CancelEndsTheWaitForAnAnswerAtOnce) {
    // Takes the request and never answers.
    test::ScriptedServer silent([](Socket& connection) {
        std::uint8_t byte = 0;
        connection.receive_some({&byte, 1});
    });
    std::atomic<int> cancelled{0};
    std::atomic<int> other{0};
    const auto job = ListingJob::start(settings_for(silent.port()),
                                       {.listed = [&](Listing) { ++other; },
                                        .failed = [&](const FailureReport&) { ++other; },
                                        .cancelled = [&] { ++cancelled; }});
    ASSERT_TRUE(test::wait_for([&] { return silent.requests().size() == 1; }, 10s));
    EXPECT_FALSE(job->wait_ended(300ms));

    const auto start = Clock::now();
    job->cancel();
    ASSERT_TRUE(job->wait_ended(5s));
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace zok
