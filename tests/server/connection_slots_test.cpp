#include "server/connection_slots.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zok {
namespace {

using Slot = std::optional<ConnectionSlots::Slot>;

TEST(ConnectionSlots, CapsEachAddressAndAllTogetherWithLoopbackCountedOnlyOverall) {
    ConnectionSlots slots(5, 2);
    Slot first = slots.take("10.0.0.1");
    Slot second = slots.take("10.0.0.1");
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(slots.take("10.0.0.1"));

    std::vector<Slot> tunnelled;
    for (int i = 0; i < 3; ++i) tunnelled.push_back(slots.take("127.0.0.1"));
    EXPECT_TRUE(std::all_of(tunnelled.begin(), tunnelled.end(),
                            [](const Slot& s) { return s.has_value(); }));
    EXPECT_FALSE(slots.take("127.0.0.1"));
    EXPECT_FALSE(slots.take("10.0.0.2"));

    tunnelled.pop_back();
    Slot other = slots.take("10.0.0.2");
    EXPECT_TRUE(other);
    EXPECT_FALSE(slots.take("127.0.0.1"));

    // Back under both caps: the address gets one place again, not more.
    first.reset();
    tunnelled.pop_back();
    EXPECT_TRUE(slots.take("10.0.0.1"));
    Slot again = slots.take("10.0.0.1");
    EXPECT_TRUE(again);
    EXPECT_FALSE(slots.take("10.0.0.1"));
}

TEST(ConnectionSlots, APlaceComesBackOnlyWhenItsLastOwnerGoes) {
    ConnectionSlots slots(1, 1);
    Slot taken = slots.take("10.0.0.1");
    ASSERT_TRUE(taken);
    std::promise<void> finish;
    std::thread handler(
        [held = std::move(*taken), finished = finish.get_future()] { finished.wait(); });
    taken.reset();  // moved from: gives nothing back
    EXPECT_FALSE(slots.take("10.0.0.2"));
    finish.set_value();
    handler.join();
    EXPECT_TRUE(slots.take("10.0.0.2"));
}

TEST(ConnectionSlots, ASlotMayOutliveItsCounter) {
    auto slots = std::make_unique<ConnectionSlots>(1, 1);
    Slot kept = slots->take("10.0.0.1");
    slots.reset();
    EXPECT_TRUE(kept);
    kept.reset();
}

void raise_to(std::atomic<int>& most, int value) {
    int seen = most.load();
    while (seen < value && !most.compare_exchange_weak(seen, value)) {
    }
}

TEST(ConnectionSlots, ThreadsTakingAtOnceNeverPassTheCaps) {
    constexpr int MAX_TOTAL = 6;
    constexpr int MAX_PER_ADDRESS = 2;
    ConnectionSlots slots(MAX_TOTAL, MAX_PER_ADDRESS);
    std::atomic<int> held{0};
    std::atomic<int> most{0};
    std::atomic<int> held_by_one{0};
    std::atomic<int> most_by_one{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        const bool capped = t % 2 == 0;
        threads.emplace_back([&, capped] {
            const std::string address = capped ? "10.0.0.1" : "127.0.0.1";
            for (int i = 0; i < 1000; ++i) {
                Slot slot = slots.take(address);
                if (!slot) continue;
                raise_to(most, ++held);
                if (capped) raise_to(most_by_one, ++held_by_one);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                if (capped) --held_by_one;
                --held;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(most, MAX_TOTAL);
    EXPECT_LE(most_by_one, MAX_PER_ADDRESS);
    EXPECT_GT(most, MAX_PER_ADDRESS);
    // Everything was given back.
    std::vector<Slot> all;
    for (int i = 0; i < MAX_TOTAL; ++i) all.push_back(slots.take("127.0.0.1"));
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const Slot& s) { return s.has_value(); }));
}

}  // namespace
}  // namespace zok
