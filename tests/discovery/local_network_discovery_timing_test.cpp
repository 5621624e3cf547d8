#include "discovery/local_network_discovery.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery_fixture.h"
#include "support/loopback.h"

namespace zok::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string announcement_for(int port) {
    return R"({"type": "ZOK_ANNOUNCE", "port": )" + std::to_string(port) +
           R"(, "external_ip": "", "external_port": 0})";
}

struct Heard {
    std::string text;
    Clock::time_point at;
};

std::vector<Heard> collect(UdpReceiver& receiver, std::chrono::milliseconds window) {
    std::vector<Heard> heard;
    const auto end = Clock::now() + window;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        // Truncation makes this 0 ms once less than a millisecond is left, so the call below
        // raises the wait to at least 1 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (auto datagram = receiver.receive(std::max(left, 1ms))) {
            heard.push_back({text_of(datagram->data), Clock::now()});
        }
    }
    return heard;
}

using AnnouncerTiming = DiscoveryTest;

TEST_F(AnnouncerTiming, GoesOnEveryFiveSecondsAfterTheSearchEnds) {
    const std::uint16_t port = free_udp_port();
    LocalNetworkDiscovery discovery(port, "127.0.0.1");
    PeerRecorder recorder;
    discovery.start_listen(recorder.callback());
    wait_until_listening(port);
    discovery.start_broadcast(9999, {});
    // A server hears its own announcement like any other.
    ASSERT_TRUE(recorder.wait_for_port(9999));
    // The listener must be gone before on_port binds, because both use the same port.
    discovery.stop_listen();
    ASSERT_TRUE(threads_settle_at(1));

    // With the listener gone, a plain socket can take the port over.
    Socket on_port = Socket::udp();
    on_port.bind({"127.0.0.1", port});
    // Longer than one five-second period, so each receive can span a whole gap.
    on_port.set_timeout(7s);
    const Datagram first = on_port.receive_from(2048);
    const auto first_at = Clock::now();
    const Datagram second = on_port.receive_from(2048);
    const auto gap = Clock::now() - first_at;
    EXPECT_EQ(text_of(first.data), announcement_for(9999));
    EXPECT_EQ(text_of(second.data), announcement_for(9999));
    EXPECT_GT(gap, 4s);
    EXPECT_LT(gap, 6500ms);
}

TEST_F(AnnouncerTiming, RestartOnAnotherPortLeavesOnlyTheNewAnnouncer) {
    UdpReceiver receiver;
    LocalNetworkDiscovery discovery(receiver.port(), "127.0.0.1");
    discovery.start_broadcast(1111, {});
    ASSERT_TRUE(receiver.receive(3s));
    // Restarting one second into the old run separates the schedules: a surviving old announcer
    // would send at about 4 s of the window, the new one at about 0 s and 5 s.
    std::this_thread::sleep_for(1s);
    discovery.stop_broadcast();
    discovery.start_broadcast(2222, {});

    // The old run would have sent again about 4 seconds from now.
    const auto heard = collect(receiver, 7s);
    ASSERT_EQ(heard.size(), 2u) << "one announcer sends twice in 7 seconds";
    for (const Heard& one : heard) EXPECT_EQ(one.text, announcement_for(2222));
    // Two announcers sending at once would leave a much shorter gap.
    EXPECT_GT(heard[1].at - heard[0].at, 4s);
    EXPECT_TRUE(threads_settle_at(1));
}

}  // namespace
}  // namespace zok::test
