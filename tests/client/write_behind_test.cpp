#include "client/write_behind.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "support/failure_of.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;

// Fills pieces of different lengths with their own numbers and submits them.
void submit_numbered(WriteBehind& writer, int pieces) {
    for (int i = 0; i < pieces; ++i) {
        const auto buffer = writer.acquire();
        const auto length = static_cast<std::size_t>(1 + i % 7);
        std::fill_n(buffer.begin(), length, static_cast<std::uint8_t>(i));
        writer.submit(buffer.first(length));
    }
}

TEST(WriteBehindTest, WritesEveryPieceInOrderWithItsLength) {
    for (const std::size_t buffers : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
        Bytes written;
        Bytes expected;
        WriteBehind writer(
            [&written](std::span<const std::uint8_t> piece) {
                // Slow enough that the owner runs out of buffers and waits.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                written.insert(written.end(), piece.begin(), piece.end());
            },
            buffers, 16);
        constexpr int PIECES = 100;
        submit_numbered(writer, PIECES);
        writer.finish();
        for (int i = 0; i < PIECES; ++i) {
            expected.insert(expected.end(), static_cast<std::size_t>(1 + i % 7),
                            static_cast<std::uint8_t>(i));
        }
        EXPECT_EQ(written, expected) << buffers << " buffers";
    }
}

TEST(WriteBehindTest, WritesTheSubmittedPartOfEachBuffer) {
    std::vector<Bytes> written;
    WriteBehind writer(
        [&written](std::span<const std::uint8_t> piece) {
            written.emplace_back(piece.begin(), piece.end());
        },
        1, 8);
    // One buffer only: an empty part must give it back too, or the next
    // acquire() would wait for ever.
    for (const std::size_t skip : {8u, 0u, 5u, 7u, 8u, 2u}) {
        const auto buffer = writer.acquire();
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i);
        writer.submit(buffer.subspan(skip, std::min<std::size_t>(3, 8 - skip)));
    }
    writer.finish();
    const std::vector<Bytes> expected = {{0, 1, 2}, {5, 6, 7}, {7}, {2, 3, 4}};
    EXPECT_EQ(written, expected);
}

TEST(WriteBehindTest, WriterFailureIsThrownOnTheOwningThread) {
    WriteBehind writer(
        [](std::span<const std::uint8_t>) { throw Failure(OS_ERROR, "[Errno 28] No space"); }, 2,
        8);
    // The owner keeps going until it learns of the failure, which must reach
    // it even while it waits for a buffer the writer will not free.
    const Failure failure = test::failure_of([&] {
        submit_numbered(writer, 1000);
        writer.finish();
    });
    EXPECT_EQ(failure.text(), "[Errno 28] No space");
}

TEST(WriteBehindTest, DestroyedWithoutFinishStopsWithoutWritingTheRest) {
    std::atomic<int> writes = 0;
    std::atomic<bool> writing = false;
    std::atomic<bool> release = false;
    auto writer = std::make_unique<WriteBehind>(
        [&](std::span<const std::uint8_t>) {
            writing = true;
            while (!release) std::this_thread::sleep_for(1ms);
            ++writes;
        },
        3, 8);
    submit_numbered(*writer, 3);
    // Held in its first write while it is destroyed: the two pieces still
    // queued are dropped, and the destruction waits for the write under way.
    ASSERT_TRUE(test::wait_for([&] { return writing.load(); }));
    std::thread destroyer([&writer] { writer.reset(); });
    std::this_thread::sleep_for(500ms);
    release = true;
    destroyer.join();
    EXPECT_EQ(writes.load(), 1);
}

}  // namespace
}  // namespace zok
