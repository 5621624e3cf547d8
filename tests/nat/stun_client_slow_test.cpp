/*
 * Runs one lookup against a silent server followed by one that answers: the client has to give up
 * on the first after three seconds, print a single timeout line and still return the second one's
 * mapping.
 */
#include "nat/stun_client.h"

#include <chrono>

#include <gtest/gtest.h>

#include "nat/stun_messages.h"
#include "nat/udp_peer.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;

TEST(StunExchangeSlow, SilentServerCostsThreeSecondsThenTheNextAnswers) {
    test::UdpPeer silent;
    test::UdpPeer answering([](const Datagram& request) {
        return std::vector<Bytes>{test::success_for(request.data, request.source)};
    });
    test::ConsoleCapture console;
    const std::uint16_t local_port = test::free_udp_port();
    const auto start = std::chrono::steady_clock::now();
    const auto mapped = StunClient::get_external_address(
        local_port, {{"127.0.0.1", silent.port()}, {"127.0.0.1", answering.port()}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(mapped, (MappedAddress{"127.0.0.1", local_port}));
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 8s);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"STUN error with 127.0.0.1: timed out"});
    // One datagram in all: the client sits out the whole wait without sending its request again.
    EXPECT_EQ(silent.received().size(), 1u);
}

}  // namespace
}  // namespace zok
