/*
 * Exercises the counter that limits open connections overall and per address, and the slots it
 * hands out. A slot is taken for an address, told of received bytes and of the completed request,
 * and gives its place back when its last owner goes. Until its request is complete, a connection
 * may be closed to make room for a newcomer, or for staying silent too long. The last two tests
 * run eight threads on one counter to check that the caps hold and that no place is lost.
 */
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

using namespace std::chrono_literals;
using Slot = std::optional<ConnectionSlots::Slot>;
using Closed = ConnectionSlots::Closed;

// A slot whose request is all there, so that nothing closes it for room.
Slot busy(ConnectionSlots& slots, const std::string& address) {
    // Empty when the connection is refused. Between this call and the next, another thread may
    // still close the slot for room.
    Slot slot = slots.take(address);
    if (slot) slot->request_complete();
    return slot;
}

TEST(ConnectionSlots, CapsEachAddressAndAllTogetherWithLoopbackCountedOnlyOverall) {
    ConnectionSlots slots(5, 2);
    Slot first = busy(slots, "10.0.0.1");
    Slot second = busy(slots, "10.0.0.1");
    EXPECT_TRUE(first && second);
    // Both places of this address are busy, so nothing can be closed for a third, though three of
    // the five overall are still free.
    EXPECT_FALSE(slots.take("10.0.0.1"));

    std::vector<Slot> tunnelled;
    for (int i = 0; i < 3; ++i) tunnelled.push_back(busy(slots, "127.0.0.1"));
    EXPECT_TRUE(std::all_of(tunnelled.begin(), tunnelled.end(),
                            [](const Slot& s) { return s.has_value(); }));
    // Two and three make five: the overall cap now refuses loopback and a new address alike.
    EXPECT_FALSE(slots.take("127.0.0.1"));
    EXPECT_FALSE(slots.take("10.0.0.2"));

    tunnelled.pop_back();
    Slot other = busy(slots, "10.0.0.2");
    EXPECT_TRUE(other);
    EXPECT_FALSE(slots.take("127.0.0.1"));

    // Back under both caps: the address gets one place again, not more.
    first.reset();
    tunnelled.pop_back();
    // The slot is a temporary and gives its place back at the end of this statement, so the next
    // line can take it again.
    EXPECT_TRUE(busy(slots, "10.0.0.1"));
    Slot again = busy(slots, "10.0.0.1");
    EXPECT_TRUE(again);
    // Four of five places are in use here, so it is the cap per address that refuses.
    EXPECT_FALSE(slots.take("10.0.0.1"));
}

TEST(ConnectionSlots, APlaceComesBackOnlyWhenItsLastOwnerGoes) {
    ConnectionSlots slots(1, 1);
    Slot taken = busy(slots, "10.0.0.1");
    ASSERT_TRUE(taken);
    std::promise<void> finish;
    // The slot moves into the closure, so the place belongs to the thread until its function
    // object is destroyed.
    std::thread handler(
        [held = std::move(*taken), finished = finish.get_future()] { finished.wait(); });
    taken.reset();  // moved from: gives nothing back
    EXPECT_FALSE(slots.take("10.0.0.2"));
    finish.set_value();
    // Once join returns, the thread has ended and dropped its closure, so the place is free for
    // the next line.
    handler.join();
    EXPECT_TRUE(slots.take("10.0.0.2"));
}

TEST(ConnectionSlots, ASlotMayOutliveItsCounter) {
    auto slots = std::make_unique<ConnectionSlots>(1, 1);
    Slot kept = slots->take("10.0.0.1");
    // The counter goes first. Giving the place back afterwards must not reach into the destroyed
    // object.
    slots.reset();
    EXPECT_TRUE(kept);
    kept.reset();
}

// What a held connection has done before the next one comes.
struct Held {
    std::string address;
    std::size_t received;
    bool complete;
};

struct RoomCase {
    const char* label;
    std::vector<Held> held;  // in the order they came
    std::string newcomer;
    bool taken;                         // whether the newcomer gets a place
    // An index into held.
    std::optional<std::size_t> closed;  // which of the held ones, if any
};

// The victim is the incomplete connection with the fewest bytes received, and the earliest among
// equals: with 10, 0, 0 and 5 bytes it is index 1. A completed request protects even a connection
// with 0 bytes, so in the third case the one with 70 is closed. At the cap of its address, a
// newcomer can displace just that address's own connections.
TEST(ConnectionSlots, ABeyondTheCapsClosesTheLeastAdvancedForRoom) {
    // Caps of 4 overall and 2 per address.
    const std::vector<RoomCase> cases = {
        {"the one that waited longest of the silent",
         {{"127.0.0.1", 10, false},
          {"127.0.0.1", 0, false},
          {"127.0.0.1", 0, false},
          {"127.0.0.1", 5, false}},
         "10.0.0.9",
         true,
         1},
        {"the one that received least",
         {{"127.0.0.1", 10, false},
          {"10.0.0.1", 3, false},
          {"127.0.0.1", 7, false},
          {"10.0.0.2", 4, false}},
         "127.0.0.1",
         true,
         1},
        {"never one with its whole request",
         {{"127.0.0.1", 0, true},
          {"127.0.0.1", 60, true},
          {"127.0.0.1", 70, false},
          {"10.0.0.1", 40, true}},
         "10.0.0.9",
         true,
         2},
        {"refused when all have their requests",
         {{"127.0.0.1", 1, true},
          {"127.0.0.1", 1, true},
          {"127.0.0.1", 1, true},
          {"10.0.0.1", 1, true}},
         "127.0.0.1",
         false,
         std::nullopt},
        {"an address at its cap only closes its own",
         {{"127.0.0.1", 0, false}, {"10.0.0.1", 5, false}, {"10.0.0.1", 9, false}},
         "10.0.0.1",
         true,
         1},
        {"an address at its cap is refused when its own are busy",
         {{"127.0.0.1", 0, false}, {"10.0.0.1", 5, true}, {"10.0.0.1", 9, true}},
         "10.0.0.1",
         false,
         std::nullopt},
        {"no room needed",
         {{"127.0.0.1", 0, false}, {"10.0.0.1", 0, false}},
         "10.0.0.1",
         true,
         std::nullopt},
    };
    for (const RoomCase& c : cases) {
        SCOPED_TRACE(c.label);
        ConnectionSlots slots(4, 2);
        std::vector<Slot> held;
        for (const Held& h : c.held) {
            held.push_back(slots.take(h.address));
            // The held connections must fit under the caps, or the setup itself would close or
            // refuse one.
            ASSERT_TRUE(held.back());
            held.back()->received(h.received);
            if (h.complete) held.back()->request_complete();
        }
        const Slot newcomer = slots.take(c.newcomer);
        EXPECT_EQ(newcomer.has_value(), c.taken);
        for (std::size_t i = 0; i < held.size(); ++i) {
            SCOPED_TRACE(i);
            // An empty optional equals no index, so in cases without a victim each held slot must
            // still be open.
            const bool closed = c.closed == i;
            EXPECT_EQ(held[i]->closing().cancelled(), closed);
            EXPECT_EQ(held[i]->closed(),
                      closed ? std::optional(Closed::to_make_room) : std::nullopt);
        }
    }
}

TEST(ConnectionSlots, AConnectionClosedForRoomGivesItsPlaceUpAtOnce) {
    ConnectionSlots slots(2, 2);
    Slot idle = slots.take("10.0.0.1");
    Slot other = busy(slots, "10.0.0.2");
    Slot newcomer = busy(slots, "10.0.0.3");
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(idle->closing().cancelled());
    // Its thread has not ended yet, and the place is taken all the same.
    EXPECT_FALSE(slots.take("10.0.0.4"));
    idle.reset();
    // The place of idle went to the newcomer already; giving it back a second time would let a
    // third connection in.
    EXPECT_FALSE(slots.take("10.0.0.4"));
    other.reset();
    EXPECT_TRUE(slots.take("10.0.0.4"));
}

TEST(ConnectionSlots, SilentConnectionsAreClosedAfterTheLimitWhateverTheLoad) {
    using Clock = ConnectionSlots::Clock;
    // Times are passed in explicitly, so the test moves ten seconds on without sleeping.
    const Clock::time_point t0 = Clock::now();
    ConnectionSlots slots(64, 16);
    Slot silent = slots.take("10.0.0.1", t0);
    Slot one_byte = slots.take("10.0.0.1", t0);
    one_byte->received(1);
    Slot later = slots.take("127.0.0.1", t0 + 5s);

    slots.close_silent(10s, t0 + 9s);
    EXPECT_FALSE(silent->closing().cancelled());
    // The limit is inclusive: at 9 s the silent one stays, at exactly 10 s it is closed. The one
    // taken at 5 s follows at 15 s, while a single received byte exempts a connection for good.
    slots.close_silent(10s, t0 + 10s);
    EXPECT_TRUE(silent->closing().cancelled());
    EXPECT_EQ(silent->closed(), Closed::silent);
    EXPECT_FALSE(one_byte->closing().cancelled());
    EXPECT_FALSE(later->closing().cancelled());
    slots.close_silent(10s, t0 + 15s);
    EXPECT_TRUE(later->closing().cancelled());
    EXPECT_FALSE(one_byte->closed());
}

void raise_to(std::atomic<int>& most, int value) {
    int seen = most.load();
    // A failed exchange loads the current value into seen, so the loop either tries again or stops
    // because another thread has stored something at least as high. With 3 stored and 5 to write,
    // finding 4 means another try, finding 6 means done.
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
                Slot slot = busy(slots, address);
                // Closed for room before its request was complete, it holds
                // no place; once complete, it keeps the one it has.
                if (!slot || slot->closed()) continue;
                // The increment returns this thread's own new count in one atomic step; reading
                // held separately could miss a peak.
                raise_to(most, ++held);
                if (capped) raise_to(most_by_one, ++held_by_one);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                if (capped) --held_by_one;
                // Counted down before the slot is destroyed at the end of the loop body, so held
                // never exceeds the places really in use.
                --held;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(most, MAX_TOTAL);
    EXPECT_LE(most_by_one, MAX_PER_ADDRESS);
    // Shows that the threads did overlap, and that loopback was not held to the cap per address.
    EXPECT_GT(most, MAX_PER_ADDRESS);
    // Everything was given back.
    std::vector<Slot> all;
    for (int i = 0; i < MAX_TOTAL; ++i) all.push_back(busy(slots, "127.0.0.1"));
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const Slot& s) { return s.has_value(); }));
}

TEST(ConnectionSlots, ThreadsMakingRoomAtOnceGiveEveryPlaceBack) {
    constexpr int MAX_TOTAL = 6;
    ConnectionSlots slots(MAX_TOTAL, 2);
    std::atomic<int> closed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string address = t % 2 == 0 ? "10.0.0.1" : "127.0.0.1";
            for (int i = 0; i < 1000; ++i) {
                // Taken without request_complete, unlike in the test above, so these slots remain
                // open to being closed for room.
                Slot slot = slots.take(address);
                if (!slot) continue;
                slot->received(1);
                // Holds the place long enough for another thread to ask for it, which is what
                // makes closings happen.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                if (slot->closing().cancelled()) ++closed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(closed, 0);
    std::vector<Slot> all;
    // Filling both caps exactly proves that no place was lost, whether its slot was closed or
    // ended normally. The refusal at the end proves that none was given back twice.
    for (int i = 0; i < 2; ++i) all.push_back(busy(slots, "10.0.0.1"));
    for (int i = 2; i < MAX_TOTAL; ++i) all.push_back(busy(slots, "127.0.0.1"));
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const Slot& s) { return s.has_value(); }));
    EXPECT_FALSE(slots.take("127.0.0.1"));
}

}  // namespace
}  // namespace zok
