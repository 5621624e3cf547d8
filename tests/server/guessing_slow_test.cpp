// Guessing the password through the tunnel, whose callers all come from
// 127.0.0.1: slowed down, never blocked.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/password_token.h"
#include "server/p2p_server.h"
#include "server_test_support.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The request for the file list, with the given token in its auth field.
Json listing(const std::string& auth) { return Json{{"command", "list"}, {"auth", auth}}; }

TEST(TunnelGuessing, EachWrongTokenWaitsLongerAndTheRightOneIsServedAtOnce) {
    test::TempFolder folder;
    folder.write("a.txt", "hello");
    test::LogCollector log;
    const auto server = std::make_shared<P2PServer>(folder.path(), std::string(test::PASSWORD), 0,
                                                    true, true, log.sink());
    // The waits are 1, 2 and 4 seconds.
    const std::vector<Clock::duration> at_least = {900ms, 1800ms, 3600ms};
    // Each bound lies a tenth under its nominal wait, 1800ms for 2 seconds, to allow for timer
    // slack. There is no upper bound, since a busy machine may take longer.
    for (const auto least : at_least) {
        const auto begin = Clock::now();
        const auto reply = test::serve_one(*server, test::request_frame(listing("wrong")));
        EXPECT_GE(Clock::now() - begin, least);
        EXPECT_EQ(reply.response_text(), R"({"status": "error", "message": "Unauthorized"})");
    }
    // Blocking is switched on in the constructor, yet three failures leave this address free: a
    // block on it would shut out everybody who comes through the tunnel.
    EXPECT_FALSE(server->is_blocked("127.0.0.1"));

    const auto begin = Clock::now();
    const auto right =
        test::serve_one(*server, test::request_frame(listing(*password_token(test::PASSWORD))));
    // Were the doubled wait after three failures, 8 seconds, applied to the right token too, this
    // bound would be broken.
    EXPECT_LT(Clock::now() - begin, 2s);
    EXPECT_EQ(right.response_text(),
              R"({"status": "success", "files": [{"name": "a.txt", "size": 5}]})");
    // The match is exact and ordered, so an extra line, such as one about a block, would fail it.
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre("[拒否] 認証失敗: 127.0.0.1", "[拒否] 認証失敗: 127.0.0.1",
                                       "[拒否] 認証失敗: 127.0.0.1",
                                       "[接続] ファイル一覧送信: 127.0.0.1 (1ファイル)"));
}

}  // namespace
}  // namespace zok
