#include <cerrno>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "server/ngrok_tunnel.h"
#include "server/tunnel_fixture.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using test::TunnelTest;

struct LateCase {
    std::vector<std::string> options;
    std::vector<std::string> recorded;  // what the agent did with the connections it accepted
    double pauses;
};

// Refused, reset and closed-before-an-answer connections all mean "not up
// yet": a one-second pause each, then the next poll.
TEST_F(TunnelTest, ConnectionFailuresPauseASecondBeforeTheNextPoll) {
    const LateCase cases[] = {
        {{"--late", "2"}, {"answered"}, 2},
        {{"--late", "1", "--drop", "2"}, {"dropped", "dropped", "answered"}, 3},
    };
    for (const auto& [options, expected_record, pauses] : cases) {
        SCOPED_TRACE(testing::PrintToString(options));
        std::filesystem::remove(folder_.path() / "record");
        NgrokTunnel tunnel(agent(options));
        Seconds elapsed{};
        EXPECT_TRUE(timed_start(tunnel, 9999, elapsed));
        EXPECT_GT(elapsed, Seconds(pauses - 0.2));
        EXPECT_LT(elapsed, Seconds(pauses + 1.5));
        EXPECT_EQ(recorded(), expected_record);
        EXPECT_TRUE(lines().back().starts_with("[NGROK] トンネル開始成功: 127.0.0.1:"));
    }
}

TEST_F(TunnelTest, AgentWhoseApiNeverComesUpFailsAfterFivePauses) {
    NgrokTunnel tunnel(agent({"--mode", "neverup"}));
    Seconds elapsed{};
    EXPECT_FALSE(timed_start(tunnel, 9999, elapsed));
    EXPECT_GT(elapsed, 4.8s);
    EXPECT_LT(elapsed, 7.5s);
    EXPECT_EQ(lines(), (std::vector<std::string>{FAILED, STOPPING, STOPPED}));
}

TEST_F(TunnelTest, ConnectionsThatTimeOutArePolledLikeRefusedOnes) {
    NgrokTunnel tunnel(agent({"--late", "1", "--mode", "full"}));
    Seconds elapsed{};
    EXPECT_FALSE(timed_start(tunnel, 9999, elapsed));
    // One refused poll, then four attempts of three seconds, each followed by
    // its pause.
    EXPECT_GT(elapsed, 16.8s);
    EXPECT_LT(elapsed, 23.0s);
    EXPECT_EQ(lines(), (std::vector<std::string>{FAILED, STOPPING, STOPPED}));
}

TEST_F(TunnelTest, ApiThatNeverAnswersEndsPollingAtTheReadTimeOut) {
    NgrokTunnel tunnel(agent({"--late", "1", "--mode", "hang"}));
    Seconds elapsed{};
    EXPECT_FALSE(timed_start(tunnel, 9999, elapsed));
    // One refused poll, then three seconds of waiting for an answer.
    EXPECT_GT(elapsed, 3.8s);
    EXPECT_LT(elapsed, 6.0s);
    EXPECT_EQ(recorded(), std::vector<std::string>{"hung"});
    const std::vector<std::string> printed = lines();
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_TRUE(printed[0].starts_with("[NGROK] APIデータ解析エラー: ")) << printed[0];
    EXPECT_EQ(std::vector<std::string>(printed.begin() + 1, printed.end()),
              (std::vector<std::string>{FAILED, STOPPING, STOPPED}));
}

TEST_F(TunnelTest, StopFromAnotherThreadWhilePollingEndsTheAgentAtOnce) {
    NgrokTunnel tunnel(agent({"--late", "1", "--mode", "hang"}));
    bool started = true;
    std::thread starter([&] { started = tunnel.start(9999); });
    // The second poll is waiting for an answer that never comes.
    ASSERT_TRUE(test::wait_for([&] { return !recorded().empty(); }));
    const std::vector<pid_t> agents = test::child_pids();
    ASSERT_EQ(agents.size(), 1u);

    const auto stop_time = std::chrono::steady_clock::now();
    tunnel.stop();
    errno = 0;
    EXPECT_EQ(::kill(agents.front(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    starter.join();
    const Seconds after_stop = std::chrono::steady_clock::now() - stop_time;

    EXPECT_FALSE(started);
    // The waiting poll lost its connection and the three left were refused,
    // each followed by its pause.
    EXPECT_GT(after_stop, 3.8s);
    EXPECT_LT(after_stop, 6.5s);
    EXPECT_EQ(lines(), (std::vector<std::string>{STOPPING, STOPPED, FAILED}));
}

}  // namespace
}  // namespace zok
