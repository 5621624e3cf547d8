// A hostile server against the client's jobs: answers beyond the client's
// bounds, bytes that come too slowly, names that would replace or plant files
// in the save folder, and a file-size limit on the fetching process.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include "client/download_batch.h"
#include "client/file_server.h"
#include "client/listing_job.h"
#include "client/scripted_server.h"
#include "client/test_data.h"
#include "protocol/frame.h"
#include "support/loopback.h"
#include "support/temp_folder.h"
#include "sys/file_system.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tree = std::map<std::string, std::string>;

// Bounds small enough for a test to pass them quickly.
constexpr ClientLimits SHORT_LIMITS{
    .answer_time = 500ms,
    .answer_time_per_mebibyte = 100ms,
    .file_pace = {.bytes = 1000, .window = 300ms},
};

ClientSettings settings_for(std::uint16_t port) {
    return {.host = "127.0.0.1",
            .port = port,
            .password = "",
            .use_password = false,
            .local_port = test::free_tcp_and_udp_port,
            .limits = SHORT_LIMITS};
}

// Waits until the client goes.
void wait_closed(Socket& connection) {
    connection.set_timeout(30s);
    std::uint8_t byte = 0;
    try {
        while (connection.receive_some({&byte, 1}) > 0) {
        }
    } catch (const Failure&) {
    }
}

// Sends the bytes `step` at a time, each after a pause, until the client
// goes.
void drip(Socket& connection, const Bytes& bytes, std::size_t step) {
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        std::this_thread::sleep_for(50ms);
        try {
            connection.send_all(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
        } catch (const Failure&) {
            return;
        }
    }
}

std::string many_entries(std::size_t count) {
    std::string text = R"({"status": "success", "files": [)";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ", {}";
    return text + "]}";
}

struct HostileListing {
    const char* name;
    test::Answer answer;
    const char* kind;
    // How soon it must fail, when that is the point of the case.
    std::optional<std::chrono::seconds> within{};
};

void PrintTo(const HostileListing& listing, std::ostream* out) { *out << listing.name; }

class HostileListings : public testing::TestWithParam<HostileListing> {};

// The listing fails with a failure that says what was wrong, and a slow one
// fails soon.
TEST_P(HostileListings, FailWithTheirKind) {
    test::ScriptedServer server(GetParam().answer);
    std::mutex mutex;
    std::optional<FailureReport> failure;
    const auto start = Clock::now();
    const auto job =
        ListingJob::start(settings_for(server.port()), {.listed = {},
                                                        .failed =
                                                            [&](const FailureReport& report) {
                                                                std::lock_guard lock(mutex);
                                                                failure = report;
                                                            },
                                                        .cancelled = {}});
    ASSERT_TRUE(job->wait_ended(120s));
    if (GetParam().within) {
        EXPECT_LT(Clock::now() - start, *GetParam().within);
    }
    std::lock_guard lock(mutex);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, GetParam().kind) << failure->text;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileListings,
    testing::Values(HostileListing{"longer_than_64_MiB",
                                   [](Socket& connection) {
                                       connection.send_all(
                                           encode_frame_header(64 * 1024 * 1024 + 1));
                                       wait_closed(connection);
                                   },
                                   "ValueError"},
                    HostileListing{"more_than_a_million_entries",
                                   test::respond(many_entries(P2PClient::MAX_LISTING_ENTRIES + 1)),
                                   "ValueError"},
                    HostileListing{"drip_fed",
                                   [](Socket& connection) {
                                       connection.send_all(encode_frame_header(1000));
                                       drip(connection, Bytes(1000, ' '), 1);
                                   },
                                   "TimeoutError"}),
    [](const auto& name_info) { return std::string(name_info.param.name); });

// What one file of the server answers, given the save folder.
using Answers = std::function<std::map<std::string, test::Answer>(const std::filesystem::path&)>;

// Answers each name with its content.
Answers serving(const Tree& files) {
    return [files](const std::filesystem::path&) {
        std::map<std::string, test::Answer> answers;
        for (const auto& [name, content] : files) {
            answers.emplace(name,
                            test::respond_with_payload(Bytes(content.begin(), content.end())));
        }
        return answers;
    };
}

// Makes the file's place in the save folder while the client waits for its
// bytes, then sends them.
Answers taking_the_place(const std::string& name, const std::string& content) {
    return [name, content](const std::filesystem::path& save) {
        const test::Answer send = test::respond_with_payload(Bytes(content.begin(), content.end()));
        return std::map<std::string, test::Answer>{{name, [save, name, send](Socket& connection) {
                                                        std::ofstream(save / name, std::ios::binary)
                                                            << "someone else's";
                                                        send(connection);
                                                    }}};
    };
}

const Tree PLANTED{{".bashrc", "served rc"},
                   {".ssh/authorized_keys", "served key"},
                   {".config/autostart/update-helper.desktop", "served entry"},
                   {"keep.txt", "served keep"},
                   {"notes.txt", "served notes"}};

std::vector<std::string> names_of(const Tree& files) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.first);
    return names;
}

std::string deep_name() {
    std::string name;
    for (int i = 0; i < 20000; ++i) name += "d/";
    return name + "f";
}

// Runs a batch in the tree layout to its end; its outcome, or nothing when
// it ended without one or not within a minute.
std::optional<DownloadBatch::Outcome> outcome_of(std::uint16_t port,
                                                 const std::vector<ListedFile>& files,
                                                 const std::filesystem::path& save,
                                                 GuardedFiles guarded) {
    std::mutex mutex;
    std::optional<DownloadBatch::Outcome> outcome;
    const auto batch = DownloadBatch::start(
        settings_for(port), files, save, NameLayout::tree, guarded,
        {.attempt = {}, .progress = {}, .finished = [&](const DownloadBatch::Outcome& ended) {
             std::lock_guard lock(mutex);
             outcome = ended;
         }});
    if (!batch->wait_ended(60s)) {
        // Not left to report into this frame once it has gone.
        batch->cancel();
        batch->wait_ended(60s);
        return std::nullopt;
    }
    std::lock_guard lock(mutex);
    return outcome;
}

struct HostileBatch {
    const char* name;
    Answers answers;
    std::vector<std::string> names;
    Tree before;  // in the save folder
    GuardedFiles guarded;
    int successes = 0;
    int failures = 0;
    int skipped = 0;
    std::vector<std::string> reasons{};  // of the failed files
    Tree after{};
};

void PrintTo(const HostileBatch& batch, std::ostream* out) { *out << batch.name; }

class HostileBatches : public testing::TestWithParam<HostileBatch> {};

// The batch ends with the counts and reasons given, and the save folder
// holds exactly what is given: nothing replaced or planted without the
// batch's leave, and no partial file.
TEST_P(HostileBatches, EndAsToldAndTouchOnlyWhatTheyMay) {
    const HostileBatch& c = GetParam();
    test::TempFolder save;
    for (const auto& [name, content] : c.before) save.write(name, content);
    test::FileServer server(c.answers(save.path()));
    std::vector<ListedFile> files;
    for (const std::string& name : c.names) files.push_back({.name = name, .size = 1});

    const std::optional<DownloadBatch::Outcome> outcome =
        outcome_of(server.port(), files, save.path(), c.guarded);

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->successes, c.successes);
    EXPECT_EQ(outcome->failures, c.failures);
    EXPECT_EQ(outcome->skipped, c.skipped);
    EXPECT_EQ(outcome->unprocessed, 0);
    std::vector<std::string> reasons;
    for (const auto& failed : outcome->failed) reasons.push_back(failed.reason);
    EXPECT_EQ(reasons, c.reasons);
    EXPECT_EQ(test::tree_of(save.path()), c.after);
}

// Two names that differ only in letter case: one place where the system
// does not tell case apart, where the first is saved and the second fails
// rather than replace it.
HostileBatch names_differing_in_case() {
    const Tree files{{"Docs/Readme.txt", "first"}, {"docs/README.txt", "second"}};
    HostileBatch batch{.name = "names_differing_only_in_case",
                       .answers = serving(files),
                       .names = {"Docs/Readme.txt", "docs/README.txt"},
                       .before = {},
                       .guarded = GuardedFiles::skip,
                       .successes = 2,
                       .after = files};
    if (file_system::NAMES_IGNORE_CASE) {
        batch.successes = 1;
        batch.failures = 1;
        batch.reasons = {std::string(DownloadBatch::CASE_CLASH_REASON)};
        batch.after = {{"Docs/Readme.txt", "first"}};
    }
    return batch;
}

Bytes one_mebibyte_of(char c) { return Bytes(1024 * 1024, static_cast<std::uint8_t>(c)); }

INSTANTIATE_TEST_SUITE_P(
    Servers, HostileBatches,
    testing::Values(HostileBatch{.name = "drip_fed_file",
                                 .answers =
                                     [](const std::filesystem::path&) {
                                         return std::map<std::string, test::Answer>{
                                             {"slow.bin", [](Socket& connection) {
                                                  test::send_text(
                                                      connection,
                                                      R"({"status": "success", "size": 100000})");
                                                  connection.send_all(encode_frame_header(100000));
                                                  drip(connection, one_mebibyte_of('s'), 10);
                                              }}};
                                     },
                                 .names = {"slow.bin"},
                                 .before = {},
                                 .guarded = GuardedFiles::save,
                                 .failures = 1,
                                 .reasons = {"timed out"},
                                 .after = {}},
                    HostileBatch{.name = "existing_and_hidden_names_skipped",
                                 .answers = serving(PLANTED),
                                 .names = names_of(PLANTED),
                                 .before = {{".bashrc", "my rc"}, {"keep.txt", "my keep"}},
                                 .guarded = GuardedFiles::skip,
                                 .successes = 1,
                                 .skipped = 4,
                                 .after = {{".bashrc", "my rc"},
                                           {"keep.txt", "my keep"},
                                           {"notes.txt", "served notes"}}},
                    HostileBatch{.name = "existing_and_hidden_names_saved",
                                 .answers = serving(PLANTED),
                                 .names = names_of(PLANTED),
                                 .before = {{".bashrc", "my rc"}, {"keep.txt", "my keep"}},
                                 .guarded = GuardedFiles::save,
                                 .successes = 5,
                                 .after = PLANTED},
                    HostileBatch{.name = "place_taken_while_it_came_skipped",
                                 .answers = taking_the_place("late.txt", "served late"),
                                 .names = {"late.txt"},
                                 .before = {},
                                 .guarded = GuardedFiles::skip,
                                 .skipped = 1,
                                 .after = {{"late.txt", "someone else's"}}},
                    HostileBatch{.name = "place_taken_while_it_came_saved",
                                 .answers = taking_the_place("late.txt", "served late"),
                                 .names = {"late.txt"},
                                 .before = {},
                                 .guarded = GuardedFiles::save,
                                 .successes = 1,
                                 .after = {{"late.txt", "served late"}}},
                    HostileBatch{.name = "name_20000_parts_deep",
                                 .answers = serving({{deep_name(), "deep"}}),
                                 .names = {deep_name()},
                                 .before = {},
                                 .guarded = GuardedFiles::save,
                                 .failures = 1,
                                 .reasons = {std::string(DownloadBatch::REFUSED_NAME_REASON)},
                                 .after = {}},
                    names_differing_in_case()),
    [](const auto& name_info) { return std::string(name_info.param.name); });

// A server that stops answering makes the batch ask once, after two files
// in a row, instead of spending every attempt on every file left; no more
// files start until it is answered, and no ends it as a cancel does.
TEST(HostileServer, ABatchAsksOnceWhetherToGoOnWhenNothingAnswers) {
    for (const bool go : {false, true}) {
        SCOPED_TRACE(go ? "going on" : "stopping");
        std::map<std::string, test::Answer> silent;
        std::vector<ListedFile> files;
        for (int i = 0; i < 6; ++i) {
            const std::string name = "f" + std::to_string(i);
            silent.emplace(name, wait_closed);
            files.push_back({.name = name, .size = 1});
        }
        test::FileServer server(silent);
        test::TempFolder save;
        std::mutex mutex;
        int asked = 0;
        std::optional<DownloadBatch::Outcome> outcome;
        const auto batch = DownloadBatch::start(settings_for(server.port()), files, save.path(),
                                                NameLayout::tree, GuardedFiles::save,
                                                {.attempt = {},
                                                 .progress = {},
                                                 .finished =
                                                     [&](const DownloadBatch::Outcome& ended) {
                                                         std::lock_guard lock(mutex);
                                                         outcome = ended;
                                                     },
                                                 .unanswered =
                                                     [&] {
                                                         std::lock_guard lock(mutex);
                                                         ++asked;
                                                     }});
        ASSERT_TRUE(test::wait_for(
            [&] {
                std::lock_guard lock(mutex);
                return asked == 1;
            },
            60s));
        // Held: the transfers under way end, and then nothing more is asked
        // for, however long the question waits.
        std::size_t asked_for = server.asked().size();
        for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
            std::this_thread::sleep_for(3s);
            const std::size_t now = server.asked().size();
            if (now == asked_for) break;
            asked_for = now;
        }
        EXPECT_FALSE(batch->wait_ended(0ms));
        EXPECT_EQ(asked_for % DownloadBatch::ATTEMPTS, 0u);
        EXPECT_LT(asked_for, 6u * DownloadBatch::ATTEMPTS);
        batch->go_on(go);

        ASSERT_TRUE(batch->wait_ended(60s));
        std::lock_guard lock(mutex);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(outcome->cancelled, !go);
        // A file cut short by the stop is not counted, though it was asked for.
        EXPECT_LE(static_cast<std::size_t>(outcome->failures) * DownloadBatch::ATTEMPTS,
                  server.asked().size());
        EXPECT_EQ(outcome->failures + outcome->unprocessed, 6);
        EXPECT_EQ(outcome->failures == 6, go);
    }
}

#ifndef _WIN32
// Restores the process's file-size limit when it goes.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
};

// Past the limit the system raises SIGXFSZ, which ends a process that lets
// it; the write fails instead and the file with it.
TEST(HostileServer, AFileBeyondTheFileSizeLimitFailsAndTheProcessLives) {
    test::TempFolder save;
    save.write("big.bin", "old");
    test::FileServer server({{"big.bin", test::respond_with_payload(one_mebibyte_of('b'))}});
    std::optional<DownloadBatch::Outcome> outcome;
    {
        const FileSizeLimit limit(64 * 1024);
        outcome = outcome_of(server.port(), {{.name = "big.bin", .size = 1048576}}, save.path(),
                             GuardedFiles::save);
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->failures, 1);
    ASSERT_EQ(outcome->failed.size(), 1u);
    EXPECT_EQ(outcome->failed[0].reason, "[Errno 27] File too large");
    EXPECT_EQ(test::tree_of(save.path()), (Tree{{"big.bin", "old"}}));
}
#endif

}  // namespace
}  // namespace zok
