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
#include "client/file_server.h"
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

// Sends the success response and the first part of a long frame, in two
// pieces far enough apart that the second is reported, then waits for the
// client to go.
test::Answer stall_after(std::size_t sent, std::uint32_t length) {
    // The frame header promises more than is sent, so the client stays in the middle of a frame
    // for as long as it keeps the connection. Callers must keep sent below length.
    return [sent, length](Socket& connection) {
        test::send_text(connection, R"({"status": "success", "size": 1})");
        connection.send_all(encode_frame_header(length));
        connection.send_all(test::pattern_bytes(sent / 2));
        // Two intervals pass before the second piece, so a new progress report is due again when
        // it arrives.
        std::this_thread::sleep_for(DownloadBatch::PROGRESS_INTERVAL * 2);
        // Taking the rest rather than a second half keeps the sum right for an odd count.
        connection.send_all(test::pattern_bytes(sent - sent / 2));
        std::uint8_t byte = 0;
        // Blocks until the client closes its end. Returning earlier would end the answer and could
        // turn the stall into a broken connection.
        connection.receive_some({&byte, 1});
    };
}

// Answers with the payload after a pause, so that transfers overlap.
test::Answer after_a_while(Bytes payload) {
    // The answer is built once and kept in the closure, so only the pause and the sending happen
    // for each connection.
    return [respond = test::respond_with_payload(std::move(payload))](Socket& connection) {
        std::this_thread::sleep_for(300ms);
        respond(connection);
    };
}

// The local port is given as a function, not a number, so a port can be drawn anew for each
// connection and overlapping transfers need not share one.
ClientSettings settings_for(std::uint16_t port) {
    return {.host = "127.0.0.1",
            .port = port,
            .password = "",
            .use_password = false,
            .local_port = test::free_tcp_and_udp_port};
}

// Entries of a listing: each name with its size.
std::vector<ListedFile> listed(
    std::initializer_list<std::pair<std::optional<std::string>, double>> entries) {
    std::vector<ListedFile> files;
    // A nullopt name gives an entry without a name, which the batch has to cope with.
    for (const auto& [name, size] : entries) files.push_back({.name = name, .size = size});
    return files;
}

// What a batch reported, gathered from its threads.
struct Recorded {
    // Guards the attempts, the progress and the outcome, which the batch's threads write. Tests
    // read them without it once wait_ended() has returned true, which counts on the finished event
    // having been delivered by then.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DownloadBatch::Position> attempts;
    std::vector<DownloadBatch::Progress> progress;
    std::optional<DownloadBatch::Outcome> outcome;

    // Calls `react` (on a batch's thread) with every event's kind.
    DownloadBatch::Events events(std::function<void(const char*, const Recorded&)> react = {}) {
        // Holds a pointer to this object, so the Recorded must outlive the batch's events. Another
        // thread may add an event between the recording and the call, so the last entry that react
        // sees need not be the one that caused it.
        const auto reacted = [this, react](const char* kind) {
            if (react) react(kind, *this);
        };
        return {.attempt =
                    [this, reacted](const DownloadBatch::Position& position) {
                        {
                            std::lock_guard lock(mutex);
                            attempts.push_back(position);
                        }
                        // Called once the inner block has released the mutex. The reaction may
                        // lock it again, as the cancelling test does, and a std::mutex locked
                        // twice by one thread would deadlock.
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
                        // The end is only stored; react is not called for it.
                        std::lock_guard lock(mutex);
                        outcome = ended;
                        changed.notify_all();
                    }};
    }

    // The attempts' numbers for each file index.
    std::map<std::size_t, std::vector<int>> attempts_by_file() {
        // Builds a copy under the lock. A file tried three times gives {1, 2, 3} under its index,
        // in the order in which the attempts were reported.
        std::lock_guard lock(mutex);
        std::map<std::size_t, std::vector<int>> by_file;
        for (const DownloadBatch::Position& position : attempts) {
            by_file[position.index].push_back(position.attempt);
        }
        return by_file;
    }
};

// Files saved, failed and under way alike count toward the bar, which only
// rises and ends at the sum of the listed sizes.
TEST(DownloadBatch, ProgressRisesToTheBatchsSize) {
    // 5,242,883 bytes: large enough to arrive in many pieces, with an odd tail of 3.
    const Bytes big = test::pattern_bytes(5 * 1024 * 1024 + 3);
    test::FileServer server({{"big.bin", test::respond_with_payload(big)},
                             {"a.txt", test::respond_with_payload(test::pattern_bytes(1000))},
                             {"b.txt", test::respond_with_payload(test::pattern_bytes(2000))}});
    test::TempFolder save;
    Recorded recorded;
    const std::vector<ListedFile> files = listed({{"big.bin", static_cast<double>(big.size())},
                                                  {"a.txt", 1000},
                                                  {"gone.txt", 500},
                                                  {"b.txt", 2000}});
    // Includes the 500 bytes of gone.txt, which the server does not have. A failed file must still
    // move the bar by its listed size, or the bar would stop short of 5,246,383.
    const std::uint64_t total = big.size() + 1000 + 500 + 2000;

    const auto batch =
        DownloadBatch::start(settings_for(server.port()), files, save.path(), NameLayout::flat,
                             GuardedFiles::skip, recorded.events());

    ASSERT_TRUE(batch->wait_ended(30s));
    ASSERT_TRUE(recorded.outcome);
    EXPECT_EQ(recorded.outcome->successes, 3);
    EXPECT_EQ(recorded.outcome->failures, 1);
    EXPECT_EQ(recorded.outcome->unprocessed, 0);
    EXPECT_FALSE(recorded.outcome->cancelled);
    EXPECT_EQ(test::read_file(save.path() / "big.bin"), test::text_of(big));
    ASSERT_FALSE(recorded.progress.empty());
    // Compares each report with the one before it. Since reports come from several threads, this
    // also requires the batch to hand them over in the order of their counts.
    for (std::size_t i = 0; i < recorded.progress.size(); ++i) {
        const DownloadBatch::Progress& report = recorded.progress[i];
        EXPECT_EQ(report.bytes_total, total);
        EXPECT_EQ(report.count, 4u);
        EXPECT_LE(report.bytes_done, total);
        EXPECT_GE(report.bytes_per_second, 0);
        if (i > 0) {
            EXPECT_GE(report.bytes_done, recorded.progress[i - 1].bytes_done) << "report " << i;
            EXPECT_GE(report.done, recorded.progress[i - 1].done) << "report " << i;
        }
    }
    EXPECT_EQ(recorded.progress.back().bytes_done, total);
    // Three files saved and one failed make four done.
    EXPECT_EQ(recorded.progress.back().done, 4);
    // Earlier reports may show a speed of zero, but the last one must not, as bytes have arrived
    // by then.
    EXPECT_GT(recorded.progress.back().bytes_per_second, 0);
}

TEST(DownloadBatch, CountsEveryFileAndSaysWhyEachFailed) {
    test::FileServer server(
        {{"sub/good.txt", test::respond_with_payload(test::pattern_bytes(10))}});
    test::TempFolder save;
    Recorded recorded;

    // Four entries of which one can succeed: a file the server lacks, an entry with no name, a
    // name that ends in "..", and a file in a subfolder.
    const auto batch = DownloadBatch::start(
        settings_for(server.port()),
        listed({{"missing.txt", 1}, {std::nullopt, 1}, {"a/..", 1}, {"sub/good.txt", 10}}),
        save.path(), NameLayout::flat, GuardedFiles::skip, recorded.events());

    ASSERT_TRUE(batch->wait_ended(30s));
    ASSERT_TRUE(recorded.outcome);
    EXPECT_EQ(recorded.outcome->successes, 1);
    EXPECT_EQ(recorded.outcome->failures, 3);
    // Three attempts of the missing file; the nameless entry and the name
    // whose last part is ".." count at once; only the last part of a name
    // is kept.
    EXPECT_EQ(server.asked(), (std::vector<std::string>{"missing.txt", "missing.txt", "missing.txt",
                                                        "sub/good.txt"}));
    // Entries 1 and 2 have no key here, because they are turned down before an attempt is
    // reported. The retries of entry 0 are numbered from 1.
    EXPECT_EQ(recorded.attempts_by_file(),
              (std::map<std::size_t, std::vector<int>>{{0, {1, 2, 3}}, {3, {1}}}));
    for (const auto& position : recorded.attempts) {
        EXPECT_EQ(position.count, 4u);
    }
    // The failures are expected in the listing's order, and the nameless entry is reported with an
    // empty name.
    const std::vector<std::pair<std::string, std::string>> expected_failed{
        {"missing.txt", "File not found"},
        {"", std::string(DownloadBatch::NO_NAME_REASON)},
        {"a/..", std::string(DownloadBatch::REFUSED_NAME_REASON)}};
    std::vector<std::pair<std::string, std::string>> failed;
    for (const auto& file : recorded.outcome->failed) failed.emplace_back(file.name, file.reason);
    EXPECT_EQ(failed, expected_failed);
    // Lists the whole save folder, so it also shows that the failed entries left nothing behind
    // and that no "sub" folder was made.
    EXPECT_EQ(test::folder_entries(save.path()), (std::vector<std::string>{"good.txt"}));
}

// Transfers overlap, never more than MAX_TRANSFERS of them, and every file
// arrives whole.
TEST(DownloadBatch, RunsUpToFourTransfersAtOnce) {
    std::map<std::string, test::Answer> answers;
    std::vector<ListedFile> files;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        // Each file gets a pattern of its own, seeded with its number, so bytes that strayed
        // between overlapping transfers would show in the comparison below.
        answers.emplace(name, after_a_while(test::pattern_bytes(3000, static_cast<unsigned>(i))));
        files.push_back({.name = name, .size = 3000});
    }
    test::FileServer server(std::move(answers));
    test::TempFolder save;
    Recorded recorded;

    const auto batch =
        DownloadBatch::start(settings_for(server.port()), files, save.path(), NameLayout::flat,
                             GuardedFiles::skip, recorded.events());

    ASSERT_TRUE(batch->wait_ended(30s));
    ASSERT_TRUE(recorded.outcome);
    EXPECT_EQ(recorded.outcome->successes, 10);
    EXPECT_EQ(recorded.outcome->failures, 0);
    EXPECT_LE(server.most_at_once(), static_cast<int>(DownloadBatch::MAX_TRANSFERS));
    // The upper limit is strict, but the lower one asks for just two at once: how many really
    // overlap depends on the machine, even with the 300 ms pause in each answer.
    EXPECT_GE(server.most_at_once(), 2);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(test::read_file(save.path() / ("f" + std::to_string(i) + ".bin")),
                  test::text_of(test::pattern_bytes(3000, static_cast<unsigned>(i))));
    }
    // Files start in the listing's order.
    std::lock_guard lock(recorded.mutex);
    std::vector<std::size_t> started;
    for (const auto& position : recorded.attempts) started.push_back(position.index);
    EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
}

// Cancelled at each stage, a batch ends at once: files saved stay and
// count, files under way leave nothing and are not counted.
TEST(DownloadBatch, CancelledAtAnyStageLeavesNoPartialFile) {
    // One way of cancelling and what must be true afterwards. No case expects failures, so files
    // that were not saved have to turn up as unprocessed.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        // When to cancel, on a batch's thread; without it the test cancels
        // 300 ms after the first attempt began.
        std::function<bool(const char* kind, const Recorded& recorded)> when;
        // Aims the batch at a port where nothing listens instead of at the file server.
        bool server_silent;
        // In the save folder as it was cancelled, partial files included.
        std::optional<std::size_t> entries_then;
        int successes;
        // The complete contents of the save folder after the end.
        std::vector<std::string> saved;
        // What the server was asked for, when the case knows.
        std::optional<std::vector<std::string>> asked;
    };
    // Compares as strings; == on the two pointers would compare addresses.
    const auto is = [](const char* kind, const char* expected) {
        return std::string(kind) == expected;
    };
    // In the first case the batch is cancelled from its very first event, so the server must not
    // have been asked for anything and the folder is still empty.
    const Case cases[] = {
        {"before the first connection",
         {"a.bin", "b.bin"},
         [is](const char* kind, const Recorded&) { return is(kind, "attempt"); },
         false,
         0,
         0,
         {},
         std::vector<std::string>{}},
        {"during the punches to a server that never answers",
         {"a.bin", "b.bin"},
         {},
         true,
         0,
         0,
         {},
         std::nullopt},
        {"once the first is saved, the second mid-frame",
         {"a.bin", "b.bin"},
         [is](const char* kind, const Recorded& recorded) {
             // Only a.bin, with its 1000 bytes, can finish, as the others stall. One file done and
             // more than 1000 bytes therefore mean that part of b.bin has been counted: its first
             // piece alone brings the sum to 525,288. The folder then holds a.bin and the partial
             // file, hence two entries.
             return is(kind, "progress") && recorded.progress.back().done == 1 &&
                    recorded.progress.back().bytes_done > 1000;
         },
         false,
         2,
         1,
         {"a.bin"},
         std::vector<std::string>{"a.bin", "b.bin"}},
        {"with four transfers under way",
         {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"},
         [is](const char* kind, const Recorded& recorded) {
             // Index 4 is e.bin. With four transfers at most it can start only after another has
             // ended, and only a.bin can end. So a.bin counts as saved, three stalled files are
             // under way and the fifth is beginning. How many partial files exist at that moment
             // depends on timing, so no number is given.
             return is(kind, "attempt") && recorded.attempts.back().index == 4;
         },
         false,
         std::nullopt,
         1,
         {"a.bin"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, test::Answer> answers{
            {"a.bin", test::respond_with_payload(test::pattern_bytes(1000))}};
        for (const char* stalled : {"b.bin", "c.bin", "d.bin", "e.bin"}) {
            // Sends 1 MiB of a frame announced as 8 MiB.
            answers.emplace(stalled, stall_after(1 << 20, 8u << 20));
        }
        test::FileServer server(std::move(answers));
        // Nothing listens there: the connection is refused, the punches
        // unanswered, for some fifteen seconds.
        const std::uint16_t port = c.server_silent ? test::free_tcp_and_udp_port() : server.port();
        std::vector<ListedFile> files;
        for (const std::string& name : c.names) {
            // The stalled files are listed with the 8 MiB that their frame header announces.
            files.push_back({.name = name, .size = name == "a.bin" ? 1000.0 : 8 << 20});
        }
        test::TempFolder save;
        Recorded recorded;
        std::shared_ptr<DownloadBatch> batch;
        std::mutex batch_mutex;
        std::optional<Clock::time_point> cancelled_at;
        std::size_t entries_then = 0;
        {
            // Events can arrive on the batch's threads before start() has returned. Holding the
            // mutex across the assignment makes the callback wait, so it finds the pointer set
            // when it calls cancel().
            std::lock_guard lock(batch_mutex);
            batch = DownloadBatch::start(
                settings_for(port), files, save.path(), NameLayout::flat, GuardedFiles::skip,
                recorded.events([&](const char* kind, const Recorded& seen) {
                    // Lock order is this mutex first and the recording's second; no other place
                    // here takes them the other way round.
                    std::lock_guard batch_lock(batch_mutex);
                    std::unique_lock seen_lock(recorded.mutex);
                    // Only the first match cancels, as cancelled_at is set from then on. cancel()
                    // is called from a batch's thread with both mutexes held, so it must not wait
                    // for threads that may be blocked on either of them.
                    if (!cancelled_at && c.when && c.when(kind, seen)) {
                        // Counted before cancel(), while the partial files have not yet been
                        // cleaned up.
                        entries_then = test::folder_entries(save.path()).size();
                        cancelled_at = Clock::now();
                        batch->cancel();
                    }
                }));
        }

        // The case without a condition cancels from the test's own thread, 300 ms after the first
        // attempt was reported, when the batch is busy trying to get through.
        if (!c.when) {
            ASSERT_TRUE(test::wait_for(
                [&] {
                    std::lock_guard lock(recorded.mutex);
                    return !recorded.attempts.empty();
                },
                10s));
            std::this_thread::sleep_for(300ms);
            // The callback uses the same three variables from the batch's threads, so they are
            // locked here too.
            std::lock_guard lock(batch_mutex);
            entries_then = test::folder_entries(save.path()).size();
            cancelled_at = Clock::now();
            batch->cancel();
        }

        ASSERT_TRUE(batch->wait_ended(5s));
        // Empty if the condition was never met; the batch would then have ended without being
        // cancelled.
        ASSERT_TRUE(cancelled_at);
        // At once, against the fifteen seconds a silent server would hold it;
        // the band leaves room for a loaded machine and the sanitizers.
        EXPECT_LT(Clock::now() - *cancelled_at, 3s);
        if (c.entries_then) {
            EXPECT_EQ(entries_then, *c.entries_then);
        }
        ASSERT_TRUE(recorded.outcome);
        EXPECT_TRUE(recorded.outcome->cancelled);
        EXPECT_EQ(recorded.outcome->successes, c.successes);
        EXPECT_EQ(recorded.outcome->failures, 0);
        // Files cut off under way count here together with those not begun: five names and one
        // success leave four.
        EXPECT_EQ(recorded.outcome->unprocessed, static_cast<int>(c.names.size()) - c.successes);
        // With the partial file of the third case removed, its two entries have become one.
        EXPECT_EQ(test::folder_entries(save.path()), c.saved);
        // An empty list is still compared and means that no request was made; only nullopt skips
        // the check.
        if (c.asked) {
            EXPECT_EQ(server.asked(), *c.asked);
        }
        EXPECT_LE(server.most_at_once(), static_cast<int>(DownloadBatch::MAX_TRANSFERS));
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
    // Both jobs share these callbacks, each filling the variable for its own ending. The cancelled
    // one stays empty, since neither job is cancelled.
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

    // The job returned by start() lives until the end of this full expression, long enough for the
    // wait. The result is read without the mutex afterwards, so the event must have been delivered
    // before wait_ended() returns true.
    ASSERT_TRUE(ListingJob::start(settings_for(listing.port()), events)->wait_ended(30s));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->entries, (std::vector<ListedFile>{{.name = "a.txt", .size = 1}}));
    EXPECT_EQ(files->whole, 1u);
    EXPECT_FALSE(files->failure);
    ASSERT_TRUE(ListingJob::start(settings_for(refusing.port()), events)->wait_ended(30s));
    ASSERT_TRUE(failure);
    // The server's message becomes the text, under the general kind.
    EXPECT_EQ(failure->kind, "Exception");
    EXPECT_EQ(failure->text, "Unauthorized");
}

TEST(ListingJob, CancelEndsTheWaitForAnAnswerAtOnce) {
    // Takes the request and never answers.
    test::ScriptedServer silent([](Socket& connection) {
        std::uint8_t byte = 0;
        // Returns when the client hangs up, which lets the server's handler end after the cancel.
        connection.receive_some({&byte, 1});
    });
    // Atomic because the callbacks run on the job's thread. Both unwanted endings count into the
    // one variable, so a single check covers them.
    std::atomic<int> cancelled{0};
    std::atomic<int> other{0};
    const auto job = ListingJob::start(settings_for(silent.port()),
                                       {.listed = [&](Listing) { ++other; },
                                        .failed = [&](const FailureReport&) { ++other; },
                                        .cancelled = [&] { ++cancelled; }});
    // Waits until the request has reached the server, so that the cancel falls into the wait for
    // an answer and not into connecting.
    ASSERT_TRUE(test::wait_for([&] { return silent.requests().size() == 1; }, 10s));
    // Shows that the job really is waiting; had it ended by itself, the time measured below would
    // prove nothing.
    EXPECT_FALSE(job->wait_ended(300ms));

    const auto start = Clock::now();
    job->cancel();
    ASSERT_TRUE(job->wait_ended(5s));
    EXPECT_LT(Clock::now() - start, 3s);
    // Exactly one ending is reported, even though closing the connection could also look like a
    // failure to the job.
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace zok
