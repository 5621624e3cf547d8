#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sharing_fixture.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using test::SharingTest;

// The agent never opens its API, so the tunnel's start-up polls it for a
// few seconds; a stop meanwhile ends the agent at once.
TEST_F(SharingTest, StopDuringTheTunnelStartEndsTheAgentWithoutAnOutcome) {
    start(settings(false), seams({}, {"--mode", "neverup"}));
    ASSERT_TRUE(test::wait_for([&] {
        return !test::child_pids().empty() &&
               saw("log [起動] P2Pサーバー起動: 0.0.0.0:" + port_text());
    }));

    session_->stop();

    EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    EXPECT_TRUE(port_is_free());
    const std::weak_ptr<SharingSession> watched = session_;
    session_.reset();
    ASSERT_TRUE(test::wait_for([&] { return watched.expired(); }, 20s));
    // The server's own line of the failed start-up still follows the stop;
    // the outcome does not.
    const std::vector<std::string> lines = events_->lines();
    const auto stopped = std::find(lines.begin(), lines.end(), "log サーバー停止");
    ASSERT_NE(stopped, lines.end());
    EXPECT_EQ(std::vector<std::string>(stopped + 1, lines.end()),
              std::vector<std::string>{"log [エラー] ngrokトンネル開始に失敗したため、"
                                       "サーバーを起動できませんでした。"});
}

// Announcements repeat every 5 seconds until stopped; none is left to.
TEST_F(SharingTest, StopEndsTheAnnouncementsAtEveryStage) {
    for (const std::string stop_at : {"log [発見] ", "outcome "}) {
        SCOPED_TRACE(stop_at);
        test::UdpPeer stun = stun_responder();
        events_ = std::make_shared<test::RecordingEvents>();
        events_->stop_at(stop_at);
        start(settings(), seams({{"127.0.0.1", stun.port()}}));
        ASSERT_TRUE(test::wait_for([&] { return saw("log サーバー停止"); }, 20s));
        session_.reset();
    }
    // What went out before the stops has arrived by now.
    std::this_thread::sleep_for(1s);
    const std::size_t heard = lan_.received().size();
    std::this_thread::sleep_for(6500ms);
    EXPECT_EQ(lan_.received().size(), heard);
}

}  // namespace
}  // namespace zok
