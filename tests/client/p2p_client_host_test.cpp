// The client against a server in another process: zok_test_host, which
// starts its P2PServer through the stand-in tunnel agent.
#include "client/p2p_client.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "client/hosted_folder.h"
#include "client/loopback_host.h"
#include "support/failure_of.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;

TEST(P2PClientHostedServer, ServesDirectlyWithoutPassword) {
    test::HostedFolder hosted({});
    test::expect_both_files(hosted.direct(), "", false);
}

TEST(P2PClientHostedServer, ServesDirectlyWithPasswordAndRefusesAWrongOne) {
    test::HostedFolder hosted({"--password", "secret"});
    test::expect_both_files(hosted.direct(), "secret", true);
    const Failure failure = test::failure_of([&] {
        P2PClient("127.0.0.1", hosted.direct(), "wrong", true, test::free_tcp_and_udp_port())
            .get_file_list();
    });
    EXPECT_EQ(failure.kind(), "Exception");
    EXPECT_EQ(failure.text(), "Unauthorized");
}

// The agent forwards TCP only: punches to the public port go unanswered,
// and every request connects at once all the same.
TEST(P2PClientHostedServer, ServesThroughTheForwardedPort) {
    test::HostedFolder hosted({"--password", "secret"});
    test::ConsoleCapture console;
    test::expect_both_files(hosted.forwarded(), "secret", true);
    // One listing and two downloads.
    EXPECT_EQ(console.lines(), std::vector<std::string>(3, "[P2P] 接続成功 (リトライ 1回目)"));
}

TEST(P2PClientHostedServer, EndsWhenItsInputEndsOrOnTerminate) {
    for (const bool terminate : {false, true}) {
        test::HostedFolder hosted({});
        if (terminate) {
            hosted.process().terminate();
        } else {
            hosted.process().close_input();
        }
        const auto exit = hosted.process().wait_for(10s);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->status, 0);
        // The server and its agent are gone with their ports.
        for (const int port : {hosted.direct(), hosted.forwarded()}) {
            Socket probe = Socket::tcp();
            EXPECT_THROW(probe.connect("127.0.0.1", static_cast<std::uint16_t>(port)), Failure);
        }
    }
}

}  // namespace
}  // namespace zok
