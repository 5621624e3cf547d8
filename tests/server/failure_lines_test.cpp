/*
 * Checks how repeated failure lines are thinned out: per address and kind, five lines a second
 * pass, and the rest are folded into one closing line with a count. The tests hand in their own
 * times as offsets from one base, so a second passes without sleeping. Output goes through a sink
 * into a locked collector, which each check empties. A window's closing line appears on a flush or
 * on the next write after the second is over.
 */
#include "server/failure_lines.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_test_support.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = FailureLines::Clock;

const Clock::time_point T0 = Clock::now();

// Collects what the lines write, from any thread.
class Written {
  public:
    FailureLines::Write sink() {
        // The sink keeps a bare pointer to this collector, so the collector must outlive the
        // FailureLines using it; the tests declare it first for that reason.
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // Taking empties the store, so each check sees only the lines written since the one
        // before.
        return std::exchange(lines_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(FailureLines, AFloodLeavesAFewLinesAndTheLastCountingTheRest) {
    Written written;
    FailureLines lines(written.sink());
    // The last write falls at 495 ms, so all 100 share one second: 5 are written at once and 95
    // held back. The closing line stands for itself and 94 others, and 5 + 1 + 94 gives 100.
    for (int i = 0; i < 100; ++i)
        lines.write("10.0.0.1", "[拒否] 認証失敗: ", "10.0.0.1", T0 + i * 5ms);
    EXPECT_EQ(written.take(), std::vector<std::string>(5, "[拒否] 認証失敗: 10.0.0.1"));

    lines.flush(T0 + 900ms);
    EXPECT_THAT(written.take(), IsEmpty());
    // Told a tenth of a second late at most.
    lines.flush(T0 + 1100ms);
    EXPECT_THAT(written.take(), ElementsAre("[拒否] 認証失敗: 10.0.0.1 (ほか94回)"));
    lines.flush(T0 + 3s);
    EXPECT_THAT(written.take(), IsEmpty());

    // The next second begins with the next line.
    lines.write("10.0.0.1", "[拒否] 認証失敗: ", "10.0.0.1", T0 + 5s);
    EXPECT_THAT(written.take(), ElementsAre("[拒否] 認証失敗: 10.0.0.1"));
}

TEST(FailureLines, TheClosingLineIsTheLastHeldBackAndComesBeforeTheNextSecondsLines) {
    Written written;
    FailureLines lines(written.sink());
    // Errors 0 to 4 pass and 5 and 6 are held back. The closing line carries the text of error 6
    // and counts error 5 as the one other.
    for (int i = 0; i < 7; ++i) {
        lines.write("10.0.0.1", "[エラー] ", "10.0.0.1: error " + std::to_string(i), T0 + i * 1ms);
    }
    // Without a flush, the next line of the same kind ends the second.
    lines.write("10.0.0.1", "[エラー] ", "10.0.0.1: error 7", T0 + 1500ms);
    EXPECT_THAT(written.take(),
                ElementsAre("[エラー] 10.0.0.1: error 0", "[エラー] 10.0.0.1: error 1",
                            "[エラー] 10.0.0.1: error 2", "[エラー] 10.0.0.1: error 3",
                            "[エラー] 10.0.0.1: error 4", "[エラー] 10.0.0.1: error 6 (ほか1回)",
                            "[エラー] 10.0.0.1: error 7"));
}

TEST(FailureLines, EachAddressAndKindHasItsOwnSecond) {
    struct Source {
        std::string address;
        std::string kind;
    };
    const std::vector<Source> sources = {{"10.0.0.1", "[拒否] 認証失敗: "},
                                         {"10.0.0.1", "[エラー] "},
                                         {"10.0.0.2", "[拒否] 認証失敗: "}};
    Written written;
    FailureLines lines(written.sink());
    for (int i = 0; i < 8; ++i) {
        for (const Source& source : sources) {
            lines.write(source.address, source.kind, source.address, T0 + i * 1ms);
        }
    }
    lines.flush(T0 + 2s);
    const auto all = written.take();
    for (const Source& source : sources) {
        SCOPED_TRACE(source.kind + source.address);
        std::vector<std::string> own;
        for (const auto& line : all) {
            if (line.starts_with(source.kind + source.address)) own.push_back(line);
        }
        const std::string line = source.kind + source.address;
        // Eight writes per source are 5 written and 3 held back, told as one line plus 2 others. A
        // window shared between sources would change these numbers.
        EXPECT_THAT(own, ElementsAre(line, line, line, line, line, line + " (ほか2回)"));
    }
}

TEST(FailureLines, LinesOfOneAddressTooManyAreDroppedUntilAWindowEnds) {
    Written written;
    // With room for two, the third address finds no place at 10 ms and its line is lost without
    // being counted. At exactly one second the earlier windows are over, so the same address gets
    // through.
    FailureLines lines(written.sink(), 2);
    lines.write("10.0.0.1", "[エラー] ", "a", T0);
    lines.write("10.0.0.2", "[エラー] ", "b", T0);
    lines.write("10.0.0.3", "[エラー] ", "dropped", T0 + 10ms);
    lines.write("10.0.0.3", "[エラー] ", "c", T0 + 1s);
    EXPECT_THAT(written.take(), ElementsAre("[エラー] a", "[エラー] b", "[エラー] c"));
}

TEST(FailureLines, ThreadsWritingAtOnceLoseNoCount) {
    Written written;
    FailureLines lines(written.sink());
    constexpr int THREADS = 4;
    constexpr int EACH = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&lines, t] {
            // Two threads share each address, so they compete for the same window and count.
            const std::string address = "10.0.0." + std::to_string(t % 2);
            for (int i = 0; i < EACH; ++i) lines.write(address, "[拒否] 認証失敗: ", address);
        });
    }
    for (auto& thread : threads) thread.join();
    // A time two seconds ahead ends every open window, so counts still held back are written
    // before the total is taken.
    lines.flush(Clock::now() + 2s);
    const auto all = written.take();
    EXPECT_EQ(test::told(all, "[拒否] 認証失敗: "), std::uint64_t{THREADS * EACH});
    EXPECT_LT(all.size(), 100u);
}

}  // namespace
}  // namespace zok
