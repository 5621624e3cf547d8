/*
 * Runs HolePunchingManager::punch_hole against loopback peers and failing targets, and judges it
 * by elapsed time, datagrams received and console lines. A UdpPeer answers punches through a
 * function built here, or stays silent, while ConsoleCapture collects what the call prints. Lower
 * time limits show that a call kept going or paused; upper ones are loose to tolerate slow
 * machines. The later tests pass a pause function, which records each wait and can end the call
 * early.
 */
#include "nat/hole_punching.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nat/udp_peer.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

// Answers every punch with the given datagrams; other datagrams get nothing.
test::UdpPeer::Answer answer_punches_with(std::vector<std::string> replies) {
    // The replies are captured by copy because the returned function outlives this parameter.
    return [replies](const Datagram& datagram) {
        std::vector<Bytes> out;
        if (test::text_of(datagram.data) != PUNCH_DATAGRAM) return out;
        for (const auto& reply : replies) out.push_back(test::bytes_of(reply));
        return out;
    };
}

std::size_t punches_in(const std::vector<Datagram>& received) {
    std::size_t count = 0;
    // Each comparison adds 1 or 0, so only exact punch datagrams count.
    for (const auto& datagram : received) count += test::text_of(datagram.data) == PUNCH_DATAGRAM;
    return count;
}

Clock::duration time_of(const std::function<void()>& action) {
    const auto start = Clock::now();
    action();
    return Clock::now() - start;
}

TEST(HolePunching, AcknowledgedPunchEndsTheCallAndFreesThePort) {
    test::UdpPeer responder(answer_punches_with({std::string(PUNCH_ACK_DATAGRAM)}));
    test::ConsoleCapture console;
    const std::uint16_t local_port = test::free_udp_port();
    // The second call binds the same local port again, so the first must have
    // released it.
    for (int call = 1; call <= 2; ++call) {
        const auto elapsed = time_of(
            [&] { HolePunchingManager::punch_hole(local_port, "127.0.0.1", responder.port()); });
        // Just under the 100 ms pause that the HolePunchingPause tests record after a punch, so a
        // call that skipped it would fail here.
        EXPECT_GE(elapsed, 80ms);
        EXPECT_LT(elapsed, 2s);
    }
    const auto received = responder.received();
    // One punch per call: a call that missed its acknowledgement would have sent more.
    ASSERT_EQ(received.size(), 2u);
    for (const auto& datagram : received) {
        EXPECT_EQ(test::text_of(datagram.data), PUNCH_DATAGRAM);
        EXPECT_EQ(datagram.source.port, local_port);
    }
    EXPECT_TRUE(console.lines().empty());
}

TEST(HolePunching, StrayDatagramTakesOneAttemptThenTheAcknowledgementCounts) {
    test::UdpPeer responder(answer_punches_with({"hello", std::string(PUNCH_ACK_DATAGRAM)}));
    const auto elapsed = time_of([&] {
        HolePunchingManager::punch_hole(test::free_udp_port(), "127.0.0.1", responder.port());
    });
    // The first attempt uses up "hello", and the second punches again before the waiting
    // acknowledgement ends the call. A count of 1 would mean that the stray datagram ended the
    // call or that one attempt read both replies.
    EXPECT_EQ(punches_in(responder.received()), 2u);
    EXPECT_LT(elapsed, 3s);
}

class NearMissAcknowledgement : public ::testing::TestWithParam<std::string> {};

TEST_P(NearMissAcknowledgement, KeepsPunchingForTheWholeDuration) {
    test::UdpPeer responder(answer_punches_with({GetParam()}));
    test::ConsoleCapture console;
    const auto elapsed = time_of([&] {
        HolePunchingManager::punch_hole(test::free_udp_port(), "127.0.0.1", responder.port(), 0.6);
    });
    EXPECT_GE(elapsed, 600ms);
    EXPECT_LT(elapsed, 3s);
    // At 0.2 s per attempt, 0.6 s has room for about three punches; a reply wrongly accepted would
    // leave just one.
    EXPECT_GE(punches_in(responder.received()), 2u);
    EXPECT_TRUE(console.lines().empty());
}

// The replies are the acknowledgement with a newline added, in lower case and cut short, then the
// punch itself and an empty datagram. Matching that trimmed, ignored case or accepted a prefix
// would end a call early.
INSTANTIATE_TEST_SUITE_P(Replies, NearMissAcknowledgement,
                         ::testing::Values(std::string(PUNCH_ACK_DATAGRAM) + "\n",
                                           std::string("zok_punch_ack"),
                                           std::string("ZOK_PUNCH_AC"), std::string(PUNCH_DATAGRAM),
                                           std::string()));

// Nothing listens on the target: the kernel's "port unreachable" answers must
// not turn every receive into an error that skips the pause between punches.
TEST(HolePunching, ClosedLoopbackPortIsPunchedQuietlyForTheDuration) {
    const std::uint16_t closed_port = test::free_udp_port();
    test::ConsoleCapture console;
    const auto elapsed = time_of([&] {
        HolePunchingManager::punch_hole(test::free_udp_port(), "127.0.0.1", closed_port, 1.0);
    });
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(console.lines().empty());
}

TEST(HolePunching, BoundLocalPortFailsAtOnce) {
    test::UdpPeer responder;
    Socket holder = Socket::udp();
    // Port 0 lets the system pick a free port, and holder keeps it taken throughout the call.
    holder.bind({"0.0.0.0", 0});
    test::ConsoleCapture console;
    const auto elapsed = time_of([&] {
        HolePunchingManager::punch_hole(holder.local_endpoint().port, "127.0.0.1",
                                        responder.port());
    });
    EXPECT_LT(elapsed, 1s);
    // 98 is the Linux number for EADDRINUSE, so this text is tied to that platform.
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"Hole punching failed: [Errno 98] Address already in use"});
    EXPECT_TRUE(responder.received().empty());
}

// A pause function stands in for every pause of a call; it says when the
// call ends.
class PunchPauses {
  public:
    explicit PunchPauses(bool end_call) : end_call_(end_call) {}

    PunchPause function() {
        // The function captures this, so the PunchPauses object must stay alive and in place until
        // punch_hole returns.
        return [this](std::chrono::milliseconds wait) {
            waits_.push_back(wait);
            // A call that is to continue needs the real wait; without it the attempts would follow
            // each other with no pause until the duration ran out.
            if (!end_call_) std::this_thread::sleep_for(wait);
            // True ends the call, false lets it go on.
            return end_call_;
        };
    }
    const std::vector<std::chrono::milliseconds>& waits() const { return waits_; }

  private:
    bool end_call_;
    std::vector<std::chrono::milliseconds> waits_;
};

TEST(HolePunchingPause, EndingThePauseEndsTheCallAfterItsPunch) {
    test::UdpPeer silent;
    test::ConsoleCapture console;
    PunchPauses pauses(true);
    const auto elapsed = time_of([&] {
        HolePunchingManager::punch_hole(test::free_udp_port(), "127.0.0.1", silent.port(), 3.0,
                                        pauses.function());
    });
    // Well short of the 3.0 s asked for, so the pause function ended the call and not the
    // duration.
    EXPECT_LT(elapsed, 2s);
    EXPECT_THAT(pauses.waits(), ElementsAre(100ms));
    // The peer may record the punch only after punch_hole has returned, so wait for it before
    // counting.
    ASSERT_TRUE(test::wait_for([&] { return !silent.received().empty(); }));
    EXPECT_EQ(punches_in(silent.received()), 1u);
    EXPECT_TRUE(console.lines().empty());
}

TEST(HolePunchingPause, AFullPauseAfterEachPunchLetsTheCallRunItsDuration) {
    test::UdpPeer silent;
    PunchPauses pauses(false);
    const auto elapsed = time_of([&] {
        HolePunchingManager::punch_hole(test::free_udp_port(), "127.0.0.1", silent.port(), 1.0,
                                        pauses.function());
    });
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 3s);
    // Around five attempts fit into one second at 0.2 s each; three leaves slack.
    EXPECT_GE(pauses.waits().size(), 3u);
    for (const auto wait : pauses.waits()) EXPECT_EQ(wait, 100ms);
    // Equal counts show one pause for each punch, with none skipped or doubled.
    ASSERT_TRUE(
        test::wait_for([&] { return punches_in(silent.received()) == pauses.waits().size(); }));
}

TEST(HolePunchingPause, StandsInForThePauseAfterAFailedSend) {
    test::ConsoleCapture console;
    PunchPauses pauses(true);
    // Sending to port 0 fails, and the first pause ends the call, so exactly one error line is
    // expected.
    HolePunchingManager::punch_hole(test::free_udp_port(), "127.0.0.1", 0, 3.0, pauses.function());
    EXPECT_THAT(pauses.waits(), ElementsAre(100ms));
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_TRUE(console.lines()[0].starts_with("Punch hole error: "));
}

struct FailingTarget {
    // Also the suffix of the generated test name, so it must be unique and made of letters and
    // digits.
    std::string name;
    std::string host;
    // An int, because a 16-bit port could not hold the 70000 used below.
    int port;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailingTarget; failure messages then show the name.
void PrintTo(const FailingTarget& target, std::ostream* out) { *out << target.name; }

class EverySendFails : public ::testing::TestWithParam<FailingTarget> {};

TEST_P(EverySendFails, EachFailedAttemptPausesATenthOfASecond) {
    test::ConsoleCapture console;
    const auto elapsed = time_of([&] {
        HolePunchingManager::punch_hole(test::free_udp_port(), GetParam().host, GetParam().port,
                                        1.0);
    });
    // A failed send must not end the call: it keeps trying until the full second is over.
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 3s);
    const auto lines = console.lines();
    // About ten: without the pause there would be thousands, and with the
    // usual 0.2-second cadence of an answered-or-not attempt about five.
    EXPECT_GE(lines.size(), 7u);
    EXPECT_LE(lines.size(), 12u);
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with("Punch hole error: ")) << line;
    }
}

// None of these reaches the network: port 0 and out-of-range ports are refused
// locally, the resolver rejects a name with spaces without asking a server,
// and a broadcast without permission to broadcast is refused before sending.
INSTANTIATE_TEST_SUITE_P(Targets, EverySendFails,
                         ::testing::Values(FailingTarget{"PortZero", "127.0.0.1", 0},
                                           FailingTarget{"PortOutOfRange", "127.0.0.1", 70000},
                                           FailingTarget{"UnresolvableName", "no such host", 9},
                                           FailingTarget{"BroadcastWithoutPermission",
                                                         "255.255.255.255", 9}),
                         [](const auto& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace zok
