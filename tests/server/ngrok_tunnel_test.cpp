#include "server/ngrok_tunnel.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "net/cancellation.h"
#include "net/socket.h"
#include "server/tunnel_fixture.h"
#include "support/failure_of.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using test::TunnelTest;

// Each for an agent started for port 9999.
constexpr std::uint16_t OUR_PORT = 9999;

// An answer and the address that must be taken from it. The port stays text, as it is in the
// answer.
struct AddressCase {
    std::string body;
    const char* host;
    const char* port;
};

// One entry of the tunnels list as JSON. Without a local address the config part is left out
// altogether, which is a case of its own for the reader. Nothing is escaped, so a caller can put
// JSON escapes into the URL.
std::string tunnel(const std::string& public_url, const std::string& local_address = "") {
    std::string text = R"({"public_url": ")" + public_url + "\"";
    if (!local_address.empty()) text += R"(, "config": {"addr": ")" + local_address + "\"}";
    return text + "}";
}

std::string answer(const std::string& tunnels) { return R"({"tunnels": [)" + tunnels + "]}"; }

TEST(ReadTunnelAnswer, TakesTheTunnelForOurPortOrWithoutLocalAddressesTheFirst) {
    const AddressCase cases[] = {
        {answer(tunnel("tcp://0.tcp.example.io:12345")), "0.tcp.example.io", "12345"},
        {answer(tunnel("tcp://203.0.113.9:65535")), "203.0.113.9", "65535"},
        {answer(tunnel("tcp://h:1") + ", " + tunnel("tcp://other:2")), "h", "1"},
        {answer(tunnel("tcp://h:1:2")), "h", "1"},
        {answer(tunnel("tcp://h:1", "localhost:19999") + ", " +
                tunnel("tcp://ours:2", "localhost:9999")),
         "ours", "2"},
        {answer(tunnel("tcp://h:1", "localhost:8080") + ", " +
                tunnel("tcp://ours:2", "http://localhost:9999")),
         "ours", "2"},
        {answer("1, " + tunnel("tcp://ours:2", "localhost:9999")), "ours", "2"},
        {answer(tunnel("http://h:1") + ", " + tunnel("tcp://ours:2", "localhost:9999")), "ours",
         "2"},
    };
    for (const auto& [body, host, port] : cases) {
        const TunnelAnswer read = read_tunnel_answer(body, OUR_PORT);
        const auto* address = std::get_if<PublicAddress>(&read);
        ASSERT_NE(address, nullptr) << body;
        EXPECT_EQ(address->host, host) << body;
        EXPECT_EQ(address->port, port) << body;
    }
}

// These answers mean "poll again", not an error. The entry for our port decides even when its
// scheme is wrong: with a plain tcp entry first and an https one for 9999, the tcp one is not
// taken instead. Likewise, one entry with a local address is enough to keep an entry without one
// from being chosen.
TEST(ReadTunnelAnswer, EmptyAnswersOtherSchemesAndOtherPortsAreNotATunnelYet) {
    for (const std::string& body :
         {std::string("null"), std::string("false"), std::string("0"), std::string("0.0"),
          std::string(R"("")"), std::string("[]"), std::string("{}"), answer(""),
          std::string(R"({"tunnels": null})"), std::string(R"({"tunnels": 0})"),
          std::string(R"({"tunnels": ""})"), answer(tunnel("http://h:1")),
          answer(tunnel("tcp:/h:1")),
          answer(tunnel("tcp://h:1") + ", " + tunnel("https://ours:2", "localhost:9999")),
          // Local addresses told, none ours; only the whole port after a
          // colon counts.
          answer(tunnel("tcp://h:1", "localhost:1") + ", " +
                 tunnel("tcp://other:2", "localhost:19999") + ", " +
                 tunnel("tcp://other:3", "localhost9999")),
          answer(tunnel("tcp://theirs:1", "localhost:8080") + ", " + tunnel("tcp://h:2"))}) {
        EXPECT_TRUE(std::holds_alternative<NoTunnelYet>(read_tunnel_answer(body, OUR_PORT)))
            << body;
    }
}

// Such an answer ends the polling, so it must not be confused with an empty one: 0 and false count
// as empty, 1 and true as unreadable.
TEST(ReadTunnelAnswer, AnythingElseIsUnreadable) {
    // The longest label a host name may have. The row that adds an "a" makes it 64, one too many.
    const std::string label63(63, 'a');
    // 254 characters: four labels of 63 and three dots, less one character.
    const std::string name254 = (label63 + "." + label63 + "." + label63 + "." + label63).substr(1);
    for (const std::string& body : {
             std::string(""),
             std::string("<html></html>"),
             std::string("{"),
             std::string("\xff"),
             std::string("[1]"),
             std::string(R"("text")"),
             std::string("true"),
             std::string("1"),
             std::string(R"({"other": 1})"),
             answer("1"),
             std::string(R"({"tunnels": "abc"})"),
             std::string(R"({"tunnels": {"a": 1}})"),
             answer("{}"),
             answer(R"({"public_url": null})"),
             answer(R"({"public_url": 5})"),
             answer(tunnel("tcp://h")),
             answer(tunnel("tcp://h:")),
             answer(tunnel("tcp://[::1]:5")),
             answer(tunnel("tcp://:5")),
             answer(tunnel("tcp://h:0")),
             answer(tunnel("tcp://h:65536")),
             answer(tunnel("tcp://h:080")),
             answer(tunnel("tcp://h:+5")),
             answer(tunnel("tcp://h:5 ")),
             answer(tunnel("tcp://h:5/")),
             answer(tunnel("tcp://h h:5")),
             answer(tunnel("tcp://h_1:5")),
             answer(tunnel("tcp://h\\u001b[2J:5")),
             answer(tunnel("tcp://127.1:5")),
             answer(tunnel("tcp://1.2.3.256:5")),
             answer(tunnel("tcp://" + label63 + "a.example:5")),
             answer(tunnel("tcp://" + name254 + ":5")),
             answer(tunnel("tcp://user@h:5")),
             // The first is fine, but ours is the second.
             answer(tunnel("tcp://h:1") + ", " + tunnel("tcp://[::1]:2", "localhost:9999")),
         }) {
        const TunnelAnswer read = read_tunnel_answer(body, OUR_PORT);
        const auto* unreadable = std::get_if<UnreadableAnswer>(&read);
        ASSERT_NE(unreadable, nullptr) << body;
        EXPECT_FALSE(unreadable->error.empty()) << body;
    }
}

// The message and the advice name where the agent is looked for: a command
// without a folder is looked for in the working folder.
TEST_F(TunnelTest, MissingAgentIsReportedWithWhereToPutIt) {
    const std::string absolute = (folder_.path() / "ngrok").string();
    // Given with "./", but reported as the full path without it, so the user sees where the file
    // belongs whatever the working folder is.
    const std::string relative = "./zok-test-missing-agent";
    const std::string in_working_folder =
        (std::filesystem::current_path() / "zok-test-missing-agent").string();
    for (const auto& [command, place] :
         {std::pair{absolute, absolute}, std::pair{relative, in_working_folder}}) {
        TunnelAgentSettings settings;
        settings.command = {command};
        settings.api_port = api_port_;
        NgrokTunnel tunnel(settings);
        EXPECT_FALSE(tunnel.start(9999));
        EXPECT_EQ(lines().back(), "[NGROK] エラー: 'ngrok'実行ファイルが見つかりません。" + place +
                                      " に置いてください。");
        EXPECT_EQ(tunnel.advice(), "ngrok が見つかりません: " + place + " に置いてください");
    }
}

TEST_F(TunnelTest, AgentThatMayNotBeRunIsAnUnexpectedStartError) {
    const auto agent_file = folder_.write("ngrok", "#!/bin/sh\nexit 0\n");
    // Replaces the permissions, leaving no execute bit for anyone, so the launch is refused even
    // when the tests run as root.
    std::filesystem::permissions(
        agent_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    TunnelAgentSettings settings;
    settings.command = {agent_file.string()};
    NgrokTunnel tunnel(settings);
    EXPECT_FALSE(tunnel.start(9999));
    // The file exists, so the advice about a missing agent would mislead; the system's own error
    // is printed with the path, as the only line.
    EXPECT_EQ(lines(), std::vector<std::string>{"[NGROK] 予期せぬ起動エラー: [Errno 13] "
                                                "Permission denied: '" +
                                                agent_file.string() + "'"});
}

// A stop without an agent must not print the stopping lines either.
TEST_F(TunnelTest, StopWithoutAgentDoesNothing) {
    NgrokTunnel tunnel(agent());
    tunnel.stop();
    EXPECT_TRUE(lines().empty());
}

TEST_F(TunnelTest, NoAgentStartsOnceCancelled) {
    NgrokTunnel tunnel(agent());
    Cancellation stopping;
    stopping.cancel();
    // A cancelled start throws instead of returning false, so a caller can tell it from a tunnel
    // that failed. No agent is launched and nothing is printed.
    const Failure failure = test::failure_of([&] { tunnel.start(9999, &stopping); });
    EXPECT_EQ(failure.kind(), CANCELLED_ERROR);
    EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(lines().empty());
}

TEST_F(TunnelTest, StartStoresThePublicAddressAndStopEndsTheAgent) {
    // With this option the agent's first poll is refused, so start() also has to get past a
    // connection failure.
    NgrokTunnel tunnel(agent({"--late", "1"}));
    Seconds elapsed{};
    ASSERT_TRUE(timed_start(tunnel, 9999, elapsed));
    EXPECT_EQ(tunnel.host(), "127.0.0.1");
    const int public_port = std::stoi(tunnel.port());
    EXPECT_GT(public_port, 0);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"[NGROK] トンネル開始成功: 127.0.0.1:" + tunnel.port()});
    // One poll that got through was enough; polling ends with the first usable answer.
    EXPECT_EQ(recorded(), std::vector<std::string>{"answered"});
    const std::vector<pid_t> agents = test::child_pids();
    ASSERT_EQ(agents.size(), 1u);

    tunnel.stop();
    EXPECT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines().at(1), STOPPING);
    EXPECT_EQ(lines().at(2), STOPPED);
    // Cleared so that the error checked below can only come from this kill. Signal 0 sends nothing
    // and only looks for the process. ESRCH also proves that the agent was reaped, as a zombie
    // would still be found.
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
    // Exactly one child after the second start, so the first agent was ended and collected, and
    // not merely forgotten.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    const std::vector<std::string> printed = lines();
    // The four lines are success, stopping, stopped and success again; the old agent is gone
    // before the new one reports.
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_EQ(printed[1], STOPPING);
    EXPECT_EQ(printed[2], STOPPED);
    EXPECT_TRUE(printed[3].starts_with("[NGROK] トンネル開始成功: 127.0.0.1:"));
}

TEST_F(TunnelTest, StopEndsWhatTheAgentStartedToo) {
    const auto pid_file = folder_.path() / "child";
    NgrokTunnel tunnel(agent({"--late", "1", "--child", pid_file.string()}));
    ASSERT_TRUE(tunnel.start(9999));
    pid_t grandchild = -1;
    // A missing or empty file leaves the -1 in place, which the next check catches.
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(test::has_ended(grandchild));

    // The grandchild is no child of this process, so child_pids() would not show it and stop()
    // cannot collect it. Its end may come a little after stop() returns, so the check allows up to
    // 5 seconds.
    tunnel.stop();
    // Left alone it would idle on for a minute.
    EXPECT_TRUE(test::wait_for([&] { return test::has_ended(grandchild); }, 5s));
}

TEST_F(TunnelTest, AnswerLongerThanAMebibyteIsNotRead) {
    struct Case {
        std::size_t size;
        bool started;
    };
    // Both sides of the limit: 1048576 bytes are still read and give a tunnel, one byte more ends
    // the start with an error.
    for (const auto& [size, started] :
         {Case{MAX_TUNNEL_ANSWER_SIZE, true}, Case{MAX_TUNNEL_ANSWER_SIZE + 1, false}}) {
        SCOPED_TRACE(size);
        // The captured lines pile up over both rounds, so each round looks only at those after
        // this count.
        const std::size_t printed_before = lines().size();
        NgrokTunnel tunnel(agent({"--late", "1", "--body-size", std::to_string(size)}));
        EXPECT_EQ(tunnel.start(9999), started);
        const std::vector<std::string> printed = lines();
        ASSERT_GT(printed.size(), printed_before);
        const std::string& first = printed[printed_before];
        if (started) {
            EXPECT_TRUE(first.starts_with("[NGROK] トンネル開始成功: 127.0.0.1:")) << first;
        } else {
            EXPECT_EQ(first,
                      "[NGROK] APIデータ解析エラー: the answer is longer than 1048576 bytes");
        }
        tunnel.stop();
    }
}

// Another program on the agent's API port: it answers each GET with
// `answer`, or holds the connection without a word when there is none.
class ApiOccupier {
  public:
    ApiOccupier(std::uint16_t port, std::optional<std::string> answer)
        : listener_(Socket::tcp()), answer_(std::move(answer)) {
        listener_.set_listener_address_use();
        listener_.bind({"127.0.0.1", port});
        // Bound and listening before the constructor returns, so a connection made right
        // afterwards is queued even if the thread is not running yet.
        listener_.listen(8);
        thread_ = std::thread([this] { serve(); });
    }
    ~ApiOccupier() {
        // Closing the listener makes the waiting accept() fail, which ends serve(). It has to come
        // before the join, which would otherwise wait forever.
        listener_.close();
        thread_.join();
    }
    // The thread works on this very object, so it must not be copied.
    ApiOccupier(const ApiOccupier&) = delete;
    ApiOccupier& operator=(const ApiOccupier&) = delete;

    int connections() const { return connections_; }

  private:
    void serve() {
        try {
            for (;;) {
                Accepted accepted = listener_.accept();
                // Counted before answering, so connections that get no answer are counted as well.
                ++connections_;
                answer(accepted.socket);
            }
        } catch (const std::exception&) {
            // The listener was closed.
        }
    }

    // Reads the request first, then sends the answer if there is one, and in both cases keeps the
    // connection open until the caller closes its side.
    void answer(Socket& connection) {
        // Limits the wait for a silent caller, so the join in the destructor cannot hang on it.
        connection.set_timeout(5s);
        if (!test::read_http_head(connection)) return;
        if (answer_) {
            connection.send_all(as_bytes(*answer_));
            // Ends only the sending direction: the caller sees the end of the answer while the
            // loop below still reads from it.
            connection.shutdown_send();
        }
        // Until the caller gives up.
        std::array<std::uint8_t, 1024> buffer{};
        while (connection.receive_some(buffer) > 0) {
        }
    }

    Socket listener_;
    const std::optional<std::string> answer_;
    // Raised by the serving thread and read by the test's thread.
    std::atomic<int> connections_ = 0;
    std::thread thread_;
};

// The length is taken from the body, so "no" is sent with Content-Length: 2.
std::string http_answer(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Whatever answers on the API port before the agent could have started is
// not the agent: nothing of it is taken and no agent starts.
TEST_F(TunnelTest, ApiPortAnsweringBeforeTheAgentStartsFailsTheStart) {
    const std::string taken =
        "[NGROK] エラー: ngrokのAPIポート(127.0.0.1:" + std::to_string(api_port_) +
        ")は他のプログラムが使用中です。そのプログラムを終了してください。";
    // A perfectly good answer naming port 9999, an error status, and silence. The first matters
    // most: read like an agent's answer it would send callers to a foreign address, so it must be
    // refused for coming too early.
    const std::optional<std::string> answers[] = {
        http_answer("200 OK", answer(tunnel("tcp://203.0.113.66:4444", "localhost:9999"))),
        http_answer("404 Not Found", "no"),
        std::nullopt,
    };
    for (const std::optional<std::string>& occupier_answer : answers) {
        SCOPED_TRACE(occupier_answer.value_or("(no answer)"));
        const std::size_t printed_before = lines().size();
        // Made anew in each round and destroyed after the tunnel, which frees the port for the
        // next occupier.
        const ApiOccupier occupier(api_port_, occupier_answer);
        NgrokTunnel tunnel(agent({"--late", "1"}));
        EXPECT_FALSE(tunnel.start(9999));
        const std::vector<std::string> printed = lines();
        EXPECT_EQ(std::vector<std::string>(printed.begin() + static_cast<long>(printed_before),
                                           printed.end()),
                  std::vector<std::string>{taken});
        // One connection: the port is tried once before the launch, and no polling follows.
        EXPECT_EQ(occupier.connections(), 1);
        EXPECT_EQ(tunnel.host(), "");
        EXPECT_EQ(tunnel.port(), "");
        EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
        EXPECT_TRUE(recorded().empty());
    }
}

TEST_F(TunnelTest, ResetEndsAHeldAgentQuietly) {
    NgrokTunnel tunnel(agent({"--late", "1"}));
    ASSERT_TRUE(tunnel.start(9999));
    tunnel.reset();
    EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    // Only the success line from the start: unlike stop(), reset() ends the agent without
    // announcing it.
    EXPECT_EQ(lines().size(), 1u);
}

// Test bytes that change with position: seed 1 gives 1, 32, 63 and so on, wrapping at 256. As 31
// is odd, the sequence repeats only after 256 bytes, so lost or swapped pieces generally show.
// Different seeds keep the two directions apart.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

// Reads until the other side ends its sending, which receive_some reports as 0. A sender that does
// not shut down would keep this waiting until the socket's timeout.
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
    // Uses the port the system picked for this listener, so the agent forwards to the test itself.
    ASSERT_TRUE(tunnel.start(listener.local_endpoint().port));

    Socket client = Socket::tcp();
    client.set_timeout(10s);
    client.connect(tunnel.host(), static_cast<std::uint16_t>(std::stoi(tunnel.port())));
    Socket server = listener.accept().socket;
    server.set_timeout(10s);

    const Bytes request = pattern(3 << 20, 1);
    // 2097159 bytes, so the last piece does not fill a buffer and a forwarder that drops a partial
    // one is caught.
    const Bytes reply = pattern((2 << 20) + 7, 2);
    // Sent from a thread of its own, because 3 MiB may not fit into the buffers on the way;
    // send_all would then wait for the reading that is done below.
    std::thread sender([&] {
        client.send_all(request);
        // The end of the request has to travel through the tunnel without closing the way back,
        // since the reply is sent only after it.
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
        // The agent's record is removed so that the polls counted below belong to this mode alone.
        std::filesystem::remove(folder_.path() / "record");
        const std::size_t printed_before = lines().size();
        // One refused poll while the API comes up, then four answered ones.
        NgrokTunnel tunnel(agent({"--late", "1", "--mode", mode}));
        Seconds elapsed{};
        EXPECT_FALSE(timed_start(tunnel, 9999, elapsed));
        // Only the refused poll costs a pause of a second; the four answered ones follow without
        // any. With a pause after each of the five, the start would take about 5 seconds and miss
        // the upper bound.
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
    // One answer only: an unreadable one is not polled again, unlike an empty one.
    EXPECT_EQ(recorded(), std::vector<std::string>{"answered"});
    const std::vector<std::string> printed = lines();
    // The parse error comes first, followed by the same three lines that end other failed starts.
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_TRUE(printed[0].starts_with("[NGROK] APIデータ解析エラー: ")) << printed[0];
    EXPECT_EQ(std::vector<std::string>(printed.begin() + 1, printed.end()),
              (std::vector<std::string>{FAILED, STOPPING, STOPPED}));
}

}  // namespace
}  // namespace zok
