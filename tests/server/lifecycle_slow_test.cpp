#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle_fixture.h"
#include "server_test_support.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using test::LifecycleTest;
using ::testing::ElementsAre;

TEST_F(LifecycleTest, StopWhileTheAgentIsPolledEndsItAndNothingIsAccepted) {
    server_ = make_server(fake_agent({"--mode", "neverup"}));
    start_in_background();
    ASSERT_TRUE(test::wait_for([] { return !test::child_pids().empty(); }));
    std::this_thread::sleep_for(300ms);
    server_->stop();
    EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    EXPECT_FALSE(logged(TUNNEL_FAILED));
    Socket caller = Socket::tcp();
    EXPECT_THROW(caller.connect("127.0.0.1", port_), Failure);

    // The polls that remain fail to connect; start-up then ends as a failed
    // tunnel, which the owner ignores after its stop.
    ASSERT_TRUE(wait_for_return(15s));
    EXPECT_THAT(log_.lines(), ElementsAre(started_line(), TUNNEL_FAILED));
    EXPECT_THAT(record_->reported(), ElementsAre(StartupOutcome::tunnel_failed));
}

TEST(RequestDeadline, SilentCallerIsDroppedAfterThirtySeconds) {
    test::TempFolder folder;
    test::LogCollector log;
    auto server = std::make_shared<P2PServer>(folder.path(), "", 0, false, false, log.sink());
    const auto begin = std::chrono::steady_clock::now();
    // Half a length, then silence with the connection open.
    const auto reply = test::serve_one(*server, {0, 0}, std::nullopt, true);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(reply.raw.empty());
    EXPECT_GT(elapsed, 28s);
    EXPECT_LT(elapsed, 45s);
    EXPECT_THAT(log.lines(), ElementsAre("[エラー] 127.0.0.1: TimeoutError - timed out"));
}

}  // namespace
}  // namespace zok
