/*
 * Drives the server from start to stop and checks what can be seen from outside: the outcome, the
 * log and console lines, the child processes, the ports and the answers to real clients. The cases
 * cover a normal run, a taken TCP or UDP port, a missing agent, and stops that come before
 * start-up, between its steps or while the tunnel comes up. Outcomes and log lines may come from
 * other threads, so a test waits for them before it compares, and the ports are checked only after
 * stop() has returned.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "lifecycle_fixture.h"
#include "protocol/digest.h"
#include "protocol/frame.h"
#include "protocol/password_token.h"
#include "protocol/wire_json.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using test::LifecycleTest;
using test::PunchSender;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The exact text of the answer, spaces included, for the one 5-byte file that make_server writes.
const std::string LISTING = R"({"status": "success", "files": [{"name": "a.txt", "size": 5}]})";

// Uses the password that make_server gives the server. A server without password checking gets the
// same request.
std::string list_request() {
    Json request = Json::object();
    request["command"] = "list";
    request["auth"] = *password_token("secret");
    return to_wire_json(request);
}

// Asks for the listing on host:port; the answer's text, or nothing when
// none came within the wait.
std::optional<std::string> fetch_listing(std::uint16_t port, std::chrono::milliseconds wait = 10s) {
    Socket client = Socket::tcp();
    client.set_timeout(wait);
    // The connect stands outside the try, so a refused connection fails the test instead of
    // passing as silence. A port that listens without accepting still lets the connect succeed;
    // the timeout then comes while waiting for the answer.
    client.connect("127.0.0.1", port);
    send_data(client, as_bytes(list_request()));
    try {
        const auto response = receive_data(client);
        if (!response) return std::nullopt;
        return std::string(response->begin(), response->end());
    } catch (const Failure& failure) {
        // Only a timeout counts as no answer; other failures go on to the test.
        if (failure.kind() == TIMEOUT_ERROR) return std::nullopt;
        throw;
    }
}

// Tries to take the port as a server would, for TCP and for UDP; both sockets are closed again on
// return. One that is still held makes a bind or the listen throw, which gives false.
bool port_is_free(std::uint16_t port) {
    try {
        Socket tcp = Socket::tcp();
        // Connections that were just closed may linger on the port, and without this they would
        // make a released port look taken.
        tcp.set_reuse_address();
        tcp.bind({"0.0.0.0", port});
        tcp.listen(1);
        Socket udp = Socket::udp();
        udp.bind({"0.0.0.0", port});
        return true;
    } catch (const Failure&) {
        return false;
    }
}

TEST_F(LifecycleTest, ServesThroughTheTunnelAndStopsAtOnce) {
    server_ = make_server(fake_agent());
    start_in_background();
    ASSERT_EQ(wait_for_outcome(), StartupOutcome::serving);
    // Both options on: no "[情報] " lines.
    EXPECT_THAT(log_.lines(), ElementsAre(started_line()));
    EXPECT_EQ(server_->ngrok_host(), "127.0.0.1");
    const int public_port = std::stoi(server_->ngrok_port());
    // The tunnel's public port must differ from the server's own, otherwise the request below
    // could reach the server without passing through the agent.
    EXPECT_NE(public_port, port_);
    EXPECT_TRUE(server_->is_running());

    EXPECT_EQ(fetch_listing(static_cast<std::uint16_t>(public_port)), LISTING);
    // The client can have its answer before the server has written this line, so it is waited for.
    EXPECT_TRUE(
        test::wait_for([&] { return logged("[接続] ファイル一覧送信: 127.0.0.1 (1ファイル)"); }));
    {
        // One entry, equal to the server thread's id: the callback ran once, on the thread that
        // called start().
        std::lock_guard lock(record_->mutex);
        EXPECT_THAT(record_->outcome_threads, ElementsAre(record_->server_thread));
    }

    // The time runs over stop(), the checks after it and the return of start(), so 1500ms bounds
    // them together.
    const auto begin = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_FALSE(server_->is_running());
    EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    EXPECT_TRUE(port_is_free(port_));
    ASSERT_TRUE(wait_for_return(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
    // Stopping adds no second outcome to the one already reported.
    EXPECT_THAT(record_->reported(), ElementsAre(StartupOutcome::serving));
    const auto lines = log_.lines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("[エラー]"); }));
}

TEST_F(LifecycleTest, TwoClientsAreServedAtTheSameTime) {
    server_ = make_server(fake_agent());
    start_in_background();
    ASSERT_EQ(wait_for_outcome(), StartupOutcome::serving);
    // The first caller holds its connection without a request while the
    // second is served.
    Socket first = Socket::tcp();
    // Keeps a server that never answers from hanging the test.
    first.set_timeout(10s);
    first.connect("127.0.0.1", port_);
    // If the server took one caller at a time, it would still be waiting for the first one's
    // request, and this would end with no answer after 10 seconds.
    EXPECT_EQ(fetch_listing(port_), LISTING);
    send_data(first, as_bytes(list_request()));
    const auto response = receive_data(first);
    ASSERT_TRUE(response);
    EXPECT_EQ(std::string(response->begin(), response->end()), LISTING);
}

TEST_F(LifecycleTest, TakenPortFailsStartUpAndStopLogsNothing) {
    // Holds the same address and port that the server binds, so its bind fails with errno 98.
    Socket holder = Socket::tcp();
    holder.bind({"0.0.0.0", port_});
    holder.listen(1);
    server_ = make_server(missing_agent());
    // Runs on the test's own thread: with the port taken, start() has to come back by itself.
    server_->start(recorder());
    EXPECT_THAT(record_->reported(), ElementsAre(StartupOutcome::failed));
    EXPECT_THAT(log_.lines(),
                ElementsAre("[エラー] サーバー起動失敗: [Errno 98] Address already in use"));
    // No console line shows that start-up ended before the agent was looked for.
    EXPECT_THAT(console_.lines(), IsEmpty());
    server_->stop();
    // Still the one line from start-up, so stopping a server that never ran is silent.
    EXPECT_EQ(log_.lines().size(), 1u);
    EXPECT_THAT(console_.lines(), IsEmpty());
}

TEST_F(LifecycleTest, MissingTunnelLeavesPunchesAnsweredButNoConnectionServed) {
    server_ = make_server(missing_agent(), false, false);
    start_in_background();
    ASSERT_EQ(wait_for_outcome(), StartupOutcome::tunnel_failed);
    // Unlike a serving start(), this one returns without a stop.
    ASSERT_TRUE(wait_for_return());
    EXPECT_THAT(log_.lines(), ElementsAre(started_line(), "[情報] パスワード認証: 無効",
                                          "[情報] IPブロック: 無効", TUNNEL_FAILED));
    const std::string agent = missing_agent().command.front();
    EXPECT_THAT(console_.lines(),
                ElementsAre("[NGROK] エラー: 'ngrok'実行ファイルが見つかりません。" + agent +
                            " に置いてください。"));
    EXPECT_EQ(server_->startup_advice(), "ngrok が見つかりません: " + agent + " に置いてください");
    // A failed tunnel does not end the server: it counts as running, and its responder works on,
    // until stop() is called.
    EXPECT_TRUE(server_->is_running());

    PunchSender sender;
    ASSERT_TRUE(sender.punch_until_answered(port_));
    const std::string punched =
        "[ホールパンチング] 127.0.0.1:" + std::to_string(sender.port()) + " からの接続準備";
    // Counts only lines that name this sender's address and port.
    const auto punches_logged = [&] {
        const auto lines = log_.lines();
        return std::count(lines.begin(), lines.end(), punched);
    };
    EXPECT_TRUE(test::wait_for([&] { return punches_logged() > 0; }));
    // The number of punches sent so far depends on how soon the responder was bound, so the checks
    // below compare with this count and not with a fixed one.
    const auto before = punches_logged();
    // Only the exact punch bytes are answered and logged.
    for (const char* other : {"ZOK_PUNCH\n", "ZOK_PUNCH_ACK", "zok_punch", "ZOK_PUNC", ""}) {
        sender.send(other, port_);
    }
    // Sent after the five wrong datagrams. Had one of those been answered too, a second
    // acknowledgement would arrive and the 300ms of silence below would not hold.
    sender.send("ZOK_PUNCH", port_);
    EXPECT_EQ(sender.receive(5s), "ZOK_PUNCH_ACK");
    EXPECT_EQ(sender.receive(300ms), std::nullopt);
    EXPECT_TRUE(test::wait_for([&] { return punches_logged() == before + 1; }));
    // The 4 are the start line, two option lines and the tunnel failure. The rest must be punches,
    // so the wrong datagrams left no line.
    EXPECT_EQ(log_.lines().size(), 4u + static_cast<std::size_t>(punches_logged()));

    // The port is bound and listening, but nobody accepts.
    EXPECT_EQ(fetch_listing(port_, 1500ms), std::nullopt);

    server_->stop();
    EXPECT_FALSE(server_->is_running());
    EXPECT_TRUE(port_is_free(port_));
    // With the server stopped nobody may answer, though the sender still uses the same port as
    // before.
    sender.send("ZOK_PUNCH", port_);
    EXPECT_EQ(sender.receive(300ms), std::nullopt);
    EXPECT_THAT(record_->reported(), ElementsAre(StartupOutcome::tunnel_failed));
}

TEST_F(LifecycleTest, TakenUdpPortLeavesTheServerWithoutResponder) {
    // Only the UDP side is taken; the TCP listener can still bind, so start-up goes on as far as
    // the missing agent.
    Socket holder = Socket::udp();
    holder.bind({"0.0.0.0", port_});
    server_ = make_server(missing_agent());
    start_in_background();
    ASSERT_EQ(wait_for_outcome(), StartupOutcome::tunnel_failed);
    // The line may come later than the outcome, so it is waited for.
    EXPECT_TRUE(test::wait_for(
        [&] { return logged("[エラー] UDP待受け失敗: [Errno 98] Address already in use"); }));
}

TEST_F(LifecycleTest, StopBeforeStartMakesStartDoNothing) {
    server_ = make_server(fake_agent());
    server_->stop();
    // A stop is final: this start() reports nothing, logs nothing and leaves the port alone,
    // though the agent it was given would work.
    server_->start(recorder());
    EXPECT_THAT(record_->reported(), IsEmpty());
    EXPECT_THAT(log_.lines(), IsEmpty());
    EXPECT_THAT(console_.lines(), IsEmpty());
    EXPECT_FALSE(server_->is_running());
    EXPECT_TRUE(port_is_free(port_));
}

// A log sink that stops the server when it sees a line: the stop then comes
// between two steps of start-up, on the server thread itself.
struct StopAtLine {
    const char* label;
    std::string prefix;
    std::vector<std::string> expected_log;  // "{started}" for the first line
};

TEST_F(LifecycleTest, StopBetweenStepsEndsStartUpWithoutOutcome) {
    const std::vector<StopAtLine> cases = {
        {"after the start line", "[起動]", {"{started}"}},
        {"after the options",
         "[情報] パスワード認証",
         {"{started}", "[情報] パスワード認証: 無効", "[情報] IPブロック: 無効"}}};
    // In the second case the stop comes at the first option line, yet the other option line is
    // still expected: the stop takes effect after both.
    for (const StopAtLine& c : cases) {
        SCOPED_TRACE(c.label);
        // The sink has to exist before the server does, so it finds the server through this slot,
        // filled in once the server is made. The pointer is weak so that the sink does not keep
        // alive the server that logs through it.
        auto target = std::make_shared<std::weak_ptr<P2PServer>>();
        test::LogCollector collected;
        auto sink = [collect = collected.sink(), target,
                     prefix = c.prefix](const std::string& line) {
            collect(line);
            if (!line.starts_with(prefix)) return;
            // Runs inside the server's own log call, so start-up must not hold a lock during
            // logging that stop() needs.
            if (auto server = target->lock()) server->stop();
        };
        auto server = make_server(fake_agent(), false, false, sink);
        *target = server;
        // recorder() binds to the record that record_ holds when it is called, so each case gets a
        // fresh one and no outcome carries over.
        auto record = std::make_shared<test::StartRecord>();
        record_ = record;
        server->start(recorder());
        EXPECT_THAT(record->reported(), IsEmpty());
        std::vector<std::string> expected = c.expected_log;
        // The start line contains the port, which is known only to the fixture, so the placeholder
        // is replaced here.
        expected[0] = started_line();
        EXPECT_EQ(collected.lines(), expected);
        // No agent was started, and the responder never answers.
        EXPECT_THAT(console_.lines(), IsEmpty());
        EXPECT_TRUE(port_is_free(port_));
        PunchSender sender;
        sender.send("ZOK_PUNCH", port_);
        EXPECT_EQ(sender.receive(300ms), std::nullopt);
    }
}

TEST_F(LifecycleTest, StopWhileTheTunnelComesUpEndsTheAgentWithoutOutcome) {
    server_ = make_server(fake_agent());
    // The stop runs on a thread of its own, as from the UI, right when the
    // tunnel reports its address; the report waits until the stop has begun.
    std::atomic<bool> tunnel_up{false};
    // The result of the wait is ignored on purpose: if the tunnel never comes up, the stop still
    // runs after 30 seconds and the join below can end.
    std::thread stopper([&] {
        test::wait_for([&] { return tunnel_up.load(); }, 30s);
        server_->stop();
    });
    std::mutex printed_mutex;
    std::vector<std::string> printed;
    // Holds start-up inside its own print call until is_running() turns false, so the stop has
    // surely begun when start-up goes on. Without that wait, start-up could reach serving first.
    set_print_sink([&](const std::string& line) {
        {
            std::lock_guard lock(printed_mutex);
            printed.push_back(line);
        }
        if (!line.starts_with("[NGROK] トンネル開始成功: ")) return;
        tunnel_up = true;
        test::wait_for([&] { return !server_->is_running(); }, 30s);
    });
    server_->start(recorder());
    stopper.join();
    // The sink refers to variables of this test, so it has to be taken out before they go.
    set_print_sink({});

    EXPECT_THAT(record_->reported(), IsEmpty());
    EXPECT_THAT(log_.lines(), ElementsAre(started_line()));
    EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    EXPECT_TRUE(port_is_free(port_));
    std::lock_guard lock(printed_mutex);
    // Start-up and the stopping thread both deal with the same agent here, but it may be stopped
    // and announced only once.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "[NGROK] トンネル停止中..."), 1);
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "[NGROK] トンネル停止完了"), 1);
}

}  // namespace
}  // namespace zok
