#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_fixture.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LifecycleTest;
using test::PunchSender;

// The limit for one address in one second. It serves as the lower bound for the whole flood and,
// times the seconds begun, as the upper bound.
constexpr std::size_t PER_SECOND = 20;

std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
}

TEST_F(LifecycleTest, PunchFloodFromOneAddressIsAnsweredTwentyTimesASecond) {
    server_ = make_server(missing_agent(), false, false);
    start_in_background();
    ASSERT_EQ(wait_for_outcome(), StartupOutcome::tunnel_failed);

    PunchSender flood;
    const auto begin = Clock::now();
    ASSERT_TRUE(flood.punch_until_answered(port_));
    constexpr std::size_t FLOOD = 3000;
    for (std::size_t i = 0; i < FLOOD; ++i) flood.send("ZOK_PUNCH", port_);

    // Another address of the same machine has a second of its own.
    PunchSender other("127.0.0.2");
    ASSERT_TRUE(other.punch_until_answered(port_, 2s));

    // The count of what was ignored comes once the flood's second is over.
    const std::string ignored = "[ホールパンチング] 127.0.0.1 からの";
    ASSERT_TRUE(test::wait_for([&] { return !lines_starting(log_.lines(), ignored).empty(); }, 5s));
    // Starts at one because punch_until_answered has already taken the first answer off the
    // socket.
    std::size_t answered = 1;
    while (flood.receive(300ms) == "ZOK_PUNCH_ACK") ++answered;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin);
    // Whole seconds elapsed, plus the one begun: after 2.7 seconds this is 3, so up to 60 answers
    // are allowed. A slow machine therefore widens the bound instead of failing the test.
    const auto windows = static_cast<std::size_t>(seconds.count()) + 1;

    EXPECT_GE(answered, PER_SECOND);
    EXPECT_LE(answered, PER_SECOND * windows);
    const auto lines = log_.lines();
    EXPECT_EQ(lines_starting(lines, "[ホールパンチング] 127.0.0.1:" + std::to_string(flood.port()) +
                                        " からの接続準備")
                  .size(),
              answered)
        << "every answer is logged, and nothing else of the flood";
    EXPECT_EQ(lines_starting(lines, "[ホールパンチング] 127.0.0.2:" + std::to_string(other.port()) +
                                        " からの接続準備")
                  .size(),
              1u);
    const auto ignored_lines = lines_starting(lines, ignored);
    EXPECT_LE(ignored_lines.size(), windows);
    const std::regex ignored_line(
        R"(\[ホールパンチング\] 127\.0\.0\.1 からの([1-9][0-9]*)件を無視 \(毎秒20件まで\))");
    std::size_t ignored_count = 0;
    for (const std::string& line : ignored_lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, ignored_line)) << line;
        ignored_count += std::stoul(match[1].str());
    }
    // Datagrams that overflowed the socket's queue were never seen at all.
    EXPECT_LE(answered + ignored_count, FLOOD + 1);
    EXPECT_GT(ignored_count, 0u);
}

}  // namespace
}  // namespace zok
