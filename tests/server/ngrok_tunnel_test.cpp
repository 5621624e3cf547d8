#include "server/ngrok_tunnel.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "net/socket.h"
#include "server/tunnel_fixture.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using test::TunnelTest;

struct AddressCase {
    const char* body;
    const char* host;
    const char* port;
};

TEST(ReadTunnelAnswer, TakesHostAndPortOfTheFirstTcpUrl) {
    const AddressCase cases[] = {
        {R"({"tunnels": [{"public_url": "tcp://0.tcp.example.io:12345"}]})", "0.tcp.example.io",
         "12345"},
        {R"({"tunnels": [{"public_url": "tcp://h:1"}, {"public_url": "tcp://other:2"}]})", "h",
         "1"},
        {R"({"tunnels": [{"public_url": "tcp://h:1:2"}]})", "h", "1"},
        {R"({"tunnels": [{"public_url": "tcp://h:"}]})", "h", ""},
    };
    for (const auto& [body, host, port] : cases) {
        const TunnelAnswer answer = read_tunnel_answer(body);
        const auto* address = std::get_if<PublicAddress>(&answer);
        ASSERT_NE(address, nullptr) << body;
        EXPECT_EQ(address->host, host) << body;
        EXPECT_EQ(address->port, port) << body;
    }
}

TEST(ReadTunnelAnswer, EmptyAnswersAndOtherSchemesAreNotATunnelYet) {
    for (const char* body : {"null", "false", "0", "0.0", R"("")", "[]", "{}", R"({"tunnels": []})",
                             R"({"tunnels": null})", R"({"tunnels": 0})", R"({"tunnels": ""})",
                             R"({"tunnels": [{"public_url": "http://h:1"}]})",
                             R"({"tunnels": [{"public_url": "tcp:/h:1"}]})"}) {
        EXPECT_TRUE(std::holds_alternative<NoTunnelYet>(read_tunnel_answer(body))) << body;
    }
}

TEST(ReadTunnelAnswer, AnythingElseIsUnreadable) {
    for (const char* body :
         {"", "<html></html>", "{", "\xff", "[1]", R"("text")", "true", "1", R"({"other": 1})",
          R"({"tunnels": [1]})", R"({"tunnels": "abc"})", R"({"tunnels": {"a": 1}})",
          R"({"tunnels": [{}]})", R"({"tunnels": [{"public_url": null}]})",
          R"({"tunnels": [{"public_url": 5}]})", R"({"tunnels": [{"public_url": "tcp://h"}]})"}) {
        const TunnelAnswer answer = read_tunnel_answer(body);
        const auto* unreadable = std::get_if<UnreadableAnswer>(&answer);
        ASSERT_NE(unreadable, nullptr) << body;
        EXPECT_FALSE(unreadable->error.empty()) << body;
    }
}

TEST_F(TunnelTest, MissingAgentIsReported) {
    TunnelAgentSettings settings;
    settings.command = {(folder_.path() / "ngrok").string()};
    settings.api_port = api_port_;
    NgrokTunnel tunnel(settings);
    EXPECT_FALSE(tunnel.start(9999));
    EXPECT_EQ(lines(),
              std::vector<std::string>{"[NGROK] エラー: 'ngrok'実行ファイルが見つかりません。"
                                       "ZOKと同じ場所に置いてください。"});
}

TEST_F(TunnelTest, AgentThatMayNotBeRunIsAnUnexpectedStartError) {
    const auto agent_file = folder_.write("ngrok", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(
        agent_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    TunnelAgentSettings settings;
    settings.command = {agent_file.string()};
    NgrokTunnel tunnel(settings);
    EXPECT_FALSE(tunnel.start(9999));
    EXPECT_EQ(lines(), std::vector<std::string>{"[NGROK] 予期せぬ起動エラー: [Errno 13] "
                                                "Permission denied: '" +
                                                agent_file.string() + "'"});
}

TEST_F(TunnelTest, StopWithoutAgentDoesNothing) {
    NgrokTunnel tunnel(agent());
    tunnel.stop();
    EXPECT_TRUE(lines().empty());
}

TEST_F(TunnelTest, StartStoresThePublicAddressAndStopEndsTheAgent) {
    NgrokTunnel tunnel(agent({"--late", "1"}));
    Seconds elapsed{};
    ASSERT_TRUE(timed_start(tunnel, 9999, elapsed));
    EXPECT_EQ(tunnel.host(), "127.0.0.1");
    const int public_port = std::stoi(tunnel.port());
    EXPECT_GT(public_port, 0);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"[NGROK] トンネル開始成功: 127.0.0.1:" + tunnel.port()});
    EXPECT_EQ(recorded(), std::vector<std::string>{"answered"});
    const std::vector<pid_t> agents = test::child_pids();
    ASSERT_EQ(agents.size(), 1u);

    tunnel.stop();
    EXPECT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines().at(1), STOPPING);
    EXPECT_EQ(lines().at(2), STOPPED);
    errno = 0;
    EXPECT_EQ(::kill(agents.front(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The address stays until the next reset.
    EXPECT_EQ(tunnel.host(), "127.0.0.1");
    EXPECT_EQ(std::stoi(tunnel.port()), public_port);
    tunnel.reset();
    EXPECT_EQ(tunnel.host(), "");
    EXPECT_EQ(tunnel.port(), "");
}

TEST_F(TunnelTest, StartingAgainStopsTheHeldAgentFirst) {
    NgrokTunnel tunnel(agent({"--late", "1"}));
    ASSERT_TRUE(tunnel.start(9999));
    const std::vector<pid_t> first = test::child_pids();
    ASSERT_TRUE(tunnel.start(9999));
    const std::vector<pid_t> second = test::child_pids();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    const std::vector<std::string> printed = lines();
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_EQ(printed[1], STOPPING);
    EXPECT_EQ(printed[2], STOPPED);
    EXPECT_TRUE(printed[3].starts_with("[NGROK] トンネル開始成功: 127.0.0.1:"));
}

TEST_F(TunnelTest, ResetEndsAHeldAgentQuietly) {
    NgrokTunnel tunnel(agent({"--late", "1"}));
    ASSERT_TRUE(tunnel.start(9999));
    tunnel.reset();
    EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    EXPECT_EQ(lines().size(), 1u);
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

Bytes receive_to_end(Socket& socket) {
    Bytes received;
    std::array<std::uint8_t, 65536> buffer{};
    while (const std::size_t count = socket.receive_some(buffer)) {
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<long>(count));
    }
    return received;
}

TEST_F(TunnelTest, PublicPortForwardsBothWaysToTheServerPort) {
    Socket listener = Socket::tcp();
    listener.bind({"127.0.0.1", 0});
    listener.listen(1);
    listener.set_timeout(10s);
    NgrokTunnel tunnel(agent({"--late", "1"}));
    ASSERT_TRUE(tunnel.start(listener.local_endpoint().port));

    Socket client = Socket::tcp();
    client.set_timeout(10s);
    client.connect(tunnel.host(), static_cast<std::uint16_t>(std::stoi(tunnel.port())));
    Socket server = listener.accept().socket;
    server.set_timeout(10s);

    const Bytes request = pattern(3 << 20, 1);
    const Bytes reply = pattern((2 << 20) + 7, 2);
    std::thread sender([&] {
        client.send_all(request);
        client.shutdown_send();
    });
    EXPECT_EQ(receive_to_end(server), request);
    server.send_all(reply);
    server.shutdown_send();
    sender.join();
    EXPECT_EQ(receive_to_end(client), reply);
    tunnel.stop();
}

TEST_F(TunnelTest, AnswersWithoutATunnelArePolledAgainAtOnce) {
    for (const char* mode : {"empty", "scheme", "null"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove(folder_.path() / "record");
        const std::size_t printed_before = lines().size();
        // One refused poll while the API comes up, then four answered ones.
        NgrokTunnel tunnel(agent({"--late", "1", "--mode", mode}));
        Seconds elapsed{};
        EXPECT_FALSE(timed_start(tunnel, 9999, elapsed));
        EXPECT_GT(elapsed, 0.8s);
        EXPECT_LT(elapsed, 2.5s);
        EXPECT_EQ(recorded(), std::vector<std::string>(4, "answered"));
        const std::vector<std::string> printed = lines();
        EXPECT_EQ(std::vector<std::string>(printed.begin() + static_cast<long>(printed_before),
                                           printed.end()),
                  (std::vector<std::string>{FAILED, STOPPING, STOPPED}));
        EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    }
}

TEST_F(TunnelTest, AnswerThatIsNotJsonEndsPolling) {
    NgrokTunnel tunnel(agent({"--late", "1", "--mode", "notjson"}));
    EXPECT_FALSE(tunnel.start(9999));
    EXPECT_EQ(recorded(), std::vector<std::string>{"answered"});
    const std::vector<std::string> printed = lines();
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_TRUE(printed[0].starts_with("[NGROK] APIデータ解析エラー: ")) << printed[0];
    EXPECT_EQ(std::vector<std::string>(printed.begin() + 1, printed.end()),
              (std::vector<std::string>{FAILED, STOPPING, STOPPED}));
}

}  // namespace
}  // namespace zok
