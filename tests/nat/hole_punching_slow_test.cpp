/*
 * Runs one punch_hole call with its default duration against a peer given no answer function, and
 * checks its length, punch count and silence on the console.
 */
#include "nat/hole_punching.h"

#include <chrono>

#include <gtest/gtest.h>

#include "nat/udp_peer.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;

TEST(HolePunchingSlow, UnansweredCallLastsThreeSecondsAtOnePunchPerFifthOfASecond) {
    test::UdpPeer silent;
    test::ConsoleCapture console;
    const auto start = std::chrono::steady_clock::now();
    HolePunchingManager::punch_hole(test::free_udp_port(), "127.0.0.1", silent.port());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 6s);
    const auto received = silent.received();
    // Three seconds at 0.2 s per punch gives about 15; the lower limit allows for a slow machine.
    EXPECT_GE(received.size(), 10u);
    EXPECT_LE(received.size(), 16u);
    EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace zok
