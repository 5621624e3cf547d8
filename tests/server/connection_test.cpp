#include <chrono>
#include <csignal>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lifecycle_fixture.h"
#include "protocol/digest.h"
#include "protocol/frame.h"
#include "protocol/wire_json.h"
#include "server_test_support.h"
#include "support/sigpipe_check.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far more than the buffers of a loopback connection hold; sparse on disk.
constexpr std::uintmax_t BIG_SIZE = 64 << 20;

Json download(const std::string& name) {
    Json request = Json::object();
    request["command"] = "download";
    request["filename"] = name;
    return request;
}

void send_request(Socket& socket, const Json& request) {
    send_data(socket, as_bytes(to_wire_json(request)));
}

// The connection ends (an orderly end or a reset) without the caller
// sending anything.
bool closed_at_once(Socket& socket) {
    socket.set_timeout(5s);
    std::array<std::uint8_t, 64> buffer{};
    try {
        return socket.receive_some(buffer) == 0;
    } catch (const Failure& failure) {
        return failure.kind() != TIMEOUT_ERROR;
    }
}

// The connection stays open, waiting for a request.
bool held(Socket& socket) {
    socket.set_timeout(300ms);
    std::array<std::uint8_t, 64> buffer{};
    try {
        socket.receive_some(buffer);
        return false;
    } catch (const Failure& failure) {
        return failure.kind() == TIMEOUT_ERROR;
    }
}

// A serving server on a folder with a small file (a.txt) and a large one
// (big.bin), and callers from any loopback address.
class ConnectionTest : public test::LifecycleTest {
  protected:
    void serve(ConnectionLimits limits = {}) {
        const auto big = temp_.write("share/big.bin", "");
        std::filesystem::resize_file(big, BIG_SIZE);
        server_ = make_server(fake_agent(), false, false, {}, limits);
        start_in_background();
        ASSERT_EQ(wait_for_outcome(), StartupOutcome::serving);
    }

    Socket connect_from(const std::string& local_ip) {
        Socket socket = Socket::tcp();
        socket.bind({local_ip, 0});
        socket.set_timeout(10s);
        socket.connect("127.0.0.1", port_);
        return socket;
    }

    // The answer to a download of a.txt from the address: its bytes, or
    // what came instead.
    std::string fetch_from(const std::string& local_ip) {
        try {
            Socket socket = connect_from(local_ip);
            send_request(socket, download("a.txt"));
            socket.shutdown_send();
            const test::Reply reply = test::cut_frames(test::read_until_closed(socket));
            return reply.frames.size() == 2 ? test::text_of(reply.frames[1])
                                            : test::text_of(reply.raw);
        } catch (const Failure& failure) {
            return failure.text();
        }
    }

    std::vector<std::string> errors() const {
        return test::lines_starting_with(log_.lines(), "[エラー] ");
    }
};

TEST_F(ConnectionTest, CallerGoingAwayMidDownloadNeitherEndsTheProcessNorTheServing) {
    test::expect_sigpipe_would_end_the_process();
    serve();
    // Having ended its sending side, a caller that closes makes the next
    // send fail with EPIPE, which raises SIGPIPE unless kept from it; the
    // last caller only reads what arrived and closes.
    const bool ends_sending_first[] = {true, true, false};
    for (const bool ends_sending : ends_sending_first) {
        Socket caller = connect_from("127.0.0.1");
        send_request(caller, download("big.bin"));
        if (ends_sending) caller.shutdown_send();
        const auto response = receive_data(caller, FrameLimits{1024, std::nullopt});
        ASSERT_TRUE(response);
        EXPECT_EQ(test::text_of(*response),
                  R"({"status": "success", "size": )" + std::to_string(BIG_SIZE) + "}");
        std::vector<std::uint8_t> part(1 << 20);
        ASSERT_TRUE(receive_exactly(caller, part));
        caller.close();
    }
    EXPECT_TRUE(test::wait_for([this] { return errors().size() == 3; }));
    for (const auto& line : errors())
        EXPECT_THAT(line, ::testing::StartsWith("[エラー] 127.0.0.1: "));
    EXPECT_EQ(fetch_from("127.0.0.1"), "hello");
}

TEST_F(ConnectionTest, CallerThatStopsReadingIsReleasedAfterTheStallLimit) {
    ConnectionLimits limits;
    limits.send_stall_limit = 1s;
    serve(limits);
    Socket stalled = connect_from("127.0.0.1");
    send_request(stalled, download("big.bin"));
    const auto begin = Clock::now();
    EXPECT_EQ(fetch_from("127.0.0.1"), "hello");

    const std::string released = "[エラー] 127.0.0.1: TimeoutError - timed out";
    ASSERT_TRUE(test::wait_for([&] { return !errors().empty(); }, 20s));
    const auto elapsed = Clock::now() - begin;
    EXPECT_THAT(errors(), ::testing::ElementsAre(released));
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 15s);
    // What the buffers held is there, then the end.
    const Bytes rest = test::read_until_closed(stalled);
    EXPECT_LT(rest.size(), BIG_SIZE);
    EXPECT_EQ(fetch_from("127.0.0.1"), "hello");
    EXPECT_THAT(errors(), ::testing::ElementsAre(released));
}

TEST_F(ConnectionTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
    ConnectionLimits limits;
    limits.max_connections = 5;
    limits.max_connections_per_address = 2;
    serve(limits);
    EXPECT_EQ(fetch_from("127.0.0.3"), "hello");

    std::vector<Socket> second;
    for (int i = 0; i < 2; ++i) second.push_back(connect_from("127.0.0.2"));
    Socket one_too_many = connect_from("127.0.0.2");
    EXPECT_TRUE(closed_at_once(one_too_many));
    for (Socket& socket : second) EXPECT_TRUE(held(socket));

    // The tunnel's address goes past the cap of one address, up to the
    // overall one.
    std::vector<Socket> tunnelled;
    for (int i = 0; i < 3; ++i) tunnelled.push_back(connect_from("127.0.0.1"));
    for (Socket& socket : tunnelled) EXPECT_TRUE(held(socket));
    Socket beyond_all = connect_from("127.0.0.4");
    EXPECT_TRUE(closed_at_once(beyond_all));

    // A place that comes free serves the next caller.
    tunnelled.front().close();
    EXPECT_TRUE(test::wait_for([this] { return fetch_from("127.0.0.4") == "hello"; }));
    for (Socket& socket : second) EXPECT_TRUE(held(socket));

    const auto refusals = test::lines_starting_with(log_.lines(), "[拒否] 接続数上限: ");
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals.front(), "[拒否] 接続数上限: 127.0.0.2");
}

TEST(RequestDeadline, HoldsWhileTheRequestTricklesIn) {
    test::TempFolder folder;
    test::LogCollector log;
    ConnectionLimits limits;
    limits.request_deadline = 1s;
    const auto server =
        std::make_shared<P2PServer>(folder.path(), "", 0, false, false, log.sink(),
                                    TunnelAgentSettings{}, default_payload_mode(), limits);
    auto [client, served] = Socket::pair();
    std::thread handler([&server, socket = std::move(served)]() mutable {
        server->handle_client(std::move(socket), {"127.0.0.1", 50000});
    });
    // A byte every 200 ms: every wait sees progress, the request as a whole
    // does not arrive in time.
    const Bytes request = test::request_frame(Json{{"command", "list"}});
    const auto begin = Clock::now();
    std::size_t sent = 0;
    try {
        for (; sent < request.size(); ++sent) {
            client.send_all(std::span(request).subspan(sent, 1));
            std::this_thread::sleep_for(200ms);
        }
    } catch (const Failure&) {
        // The server has closed.
    }
    const auto elapsed = Clock::now() - begin;
    handler.join();
    EXPECT_LT(sent, request.size());
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 4s);
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre("[エラー] 127.0.0.1: TimeoutError - timed out"));
}

}  // namespace
}  // namespace zok
