#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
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
#include "protocol/password_token.h"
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

Json listing(const std::optional<std::string>& auth = std::nullopt) {
    Json request = Json::object();
    request["command"] = "list";
    if (auth) request["auth"] = *auth;
    return request;
}

const std::string TOKEN = *password_token("secret");

// Whether the answer is a listing (of a.txt and big.bin, in whichever order).
bool is_listing(const std::string& answer) {
    return answer.starts_with(R"({"status": "success", "files": [{"name": )") &&
           answer.find(R"({"name": "a.txt", "size": 5})") != std::string::npos;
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
    void serve(ConnectionLimits limits = {}, bool use_password = false, bool use_ipban = false) {
        const auto big = temp_.write("share/big.bin", "");
        std::filesystem::resize_file(big, BIG_SIZE);
        server_ = make_server(fake_agent(), use_password, use_ipban, {}, limits);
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

    // The answer to a listing from the address, as text.
    std::string list_from(const std::string& local_ip,
                          const std::optional<std::string>& auth = std::nullopt) {
        try {
            Socket socket = connect_from(local_ip);
            send_request(socket, listing(auth));
            return test::cut_frames(test::read_until_closed(socket)).response_text();
        } catch (const Failure& failure) {
            return failure.text();
        }
    }

    // A download of big.bin that the server has begun to send and that is
    // never read further: its connection stays busy.
    Socket busy_download_from(const std::string& local_ip) {
        Socket socket = connect_from(local_ip);
        send_request(socket, download("big.bin"));
        EXPECT_TRUE(receive_data(socket, FrameLimits{1024, std::nullopt}));
        return socket;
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

TEST_F(ConnectionTest, ConnectionsBeyondTheCapsCloseTheOldestSilentOneForRoom) {
    ConnectionLimits limits;
    limits.max_connections = 5;
    limits.max_connections_per_address = 2;
    serve(limits);

    // Beyond its own cap, an address makes room among its own connections.
    Socket first = connect_from("127.0.0.2");
    Socket second = connect_from("127.0.0.2");
    Socket third = connect_from("127.0.0.2");
    EXPECT_TRUE(closed_at_once(first));
    EXPECT_TRUE(held(second));
    EXPECT_TRUE(held(third));

    // The tunnel's address goes past the cap of one address, up to the
    // overall one; beyond that, the oldest silent connection makes room.
    std::vector<Socket> tunnelled;
    for (int i = 0; i < 3; ++i) tunnelled.push_back(connect_from("127.0.0.1"));
    for (Socket& socket : tunnelled) EXPECT_TRUE(held(socket));
    EXPECT_EQ(fetch_from("127.0.0.4"), "hello");
    EXPECT_TRUE(closed_at_once(second));
    EXPECT_TRUE(held(third));
    for (Socket& socket : tunnelled) EXPECT_TRUE(held(socket));

    EXPECT_TRUE(test::wait_for(
        [this] { return test::told(log_.lines(), "[拒否] 接続数上限: 127.0.0.2") == 2; }));
    EXPECT_TRUE(test::lines_starting_with(log_.lines(), "[拒否] 接続数上限: 127.0.0.1").empty());
}

TEST_F(ConnectionTest, ConnectionsWithTheirRequestsAreNeverClosedForRoom) {
    ConnectionLimits limits;
    limits.max_connections = 2;
    serve(limits);
    std::vector<Socket> busy;
    for (int i = 0; i < 2; ++i) busy.push_back(busy_download_from("127.0.0.1"));

    Socket beyond_all = connect_from("127.0.0.3");
    EXPECT_TRUE(closed_at_once(beyond_all));
    EXPECT_TRUE(test::wait_for([this] {
        return !test::lines_starting_with(log_.lines(), "[拒否] 接続数上限: ").empty();
    }));
    EXPECT_EQ(test::lines_starting_with(log_.lines(), "[拒否] 接続数上限: ").front(),
              "[拒否] 接続数上限: 127.0.0.3");
    // The downloads go on.
    for (Socket& socket : busy) {
        std::vector<std::uint8_t> part(1 << 20);
        EXPECT_TRUE(receive_exactly(socket, part));
    }

    // A place that comes free serves the next caller.
    busy.front().close();
    EXPECT_TRUE(test::wait_for([this] { return fetch_from("127.0.0.4") == "hello"; }));
}

TEST_F(ConnectionTest, SixtyFourSilentCallersLeaveRoomForHonestListings) {
    ConnectionLimits limits;
    // Long enough that none of the silent ones is closed for its silence.
    limits.first_byte_deadline = 120s;
    serve(limits);
    std::vector<Socket> silent;
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
        silent.push_back(connect_from("127.0.0.1"));
        // Paced for the listener's short backlog, beyond which a handshake
        // is tried again only a second later.
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(held(silent.back()));
    constexpr int HONEST = 12;
    for (int i = 0; i < HONEST; ++i) {
        SCOPED_TRACE(i);
        const auto begin = Clock::now();
        EXPECT_TRUE(is_listing(list_from("127.0.0.1")));
        EXPECT_LT(Clock::now() - begin, 5s);
        // The silent ones fill every place again.
        silent.push_back(connect_from("127.0.0.1"));
    }
    // Each listing made room, and so may a silent one that came before the
    // place of the listing before it was given back.
    EXPECT_TRUE(test::wait_for([this] {
        return test::told(log_.lines(), "[拒否] 接続数上限: 127.0.0.1") >= std::uint64_t{HONEST};
    }));
    // The oldest made room; the newest are still there.
    EXPECT_TRUE(closed_at_once(silent[HONEST - 1]));
    EXPECT_TRUE(held(silent.back()));
}

TEST_F(ConnectionTest, ACallerThatSendsNothingIsClosedAfterTheFirstByteDeadline) {
    ConnectionLimits limits;
    limits.first_byte_deadline = 1s;
    serve(limits);
    const auto begin = Clock::now();
    Socket silent = connect_from("127.0.0.1");
    Socket started = connect_from("127.0.0.1");
    started.send_all(std::array<std::uint8_t, 1>{0});

    EXPECT_TRUE(closed_at_once(silent));
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 10s);
    // One byte is enough to wait for the rest until the request deadline.
    EXPECT_TRUE(held(started));
    EXPECT_TRUE(test::wait_for([this] { return !errors().empty(); }));
    EXPECT_THAT(errors(), ::testing::ElementsAre("[エラー] 127.0.0.1: TimeoutError - timed out"));
}

TEST_F(ConnectionTest, StopCutsADownloadUnderWay) {
    serve();
    Socket reader = connect_from("127.0.0.1");
    send_request(reader, download("big.bin"));
    ASSERT_TRUE(receive_data(reader, FrameLimits{1024, std::nullopt}));
    // A slow reader: a little at a time, with pauses.
    std::vector<std::uint8_t> piece(64 * 1024);
    std::uint64_t received = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(receive_exactly(reader, piece));
        received += piece.size();
        std::this_thread::sleep_for(50ms);
    }

    const std::size_t lines_before = log_.lines().size();
    server_->stop();
    // What the buffers held, then the end.
    received += test::read_until_closed(reader).size();
    EXPECT_LT(received, BIG_SIZE);
    EXPECT_TRUE(wait_for_return());
    // A cut by the stop is no failure of the connection.
    const auto lines = log_.lines();
    EXPECT_THAT(std::vector(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()),
                ::testing::IsEmpty());
}

TEST_F(ConnectionTest, WrongTokensFromTheTunnelWaitForTheirAnswersFourAtATime) {
    serve({}, true, true);
    std::vector<Socket> guessing;
    for (int i = 0; i < 4; ++i) {
        guessing.push_back(connect_from("127.0.0.1"));
        send_request(guessing.back(), listing("wrong"));
    }
    const std::string failed = "[拒否] 認証失敗: 127.0.0.1";
    ASSERT_TRUE(test::wait_for([&] { return test::told(log_.lines(), failed) == 4; }));

    // The fifth is closed on without an answer.
    Socket fifth = connect_from("127.0.0.1");
    send_request(fifth, listing("wrong"));
    EXPECT_TRUE(test::read_until_closed(fifth).empty());
    // The right token is served at once, and the address is never blocked.
    const auto begin = Clock::now();
    EXPECT_TRUE(is_listing(list_from("127.0.0.1", TOKEN)));
    EXPECT_LT(Clock::now() - begin, 2s);
    EXPECT_FALSE(server_->is_blocked("127.0.0.1"));

    // The stop ends the waits that are not over: those answer nothing.
    server_->stop();
    int unanswered = 0;
    for (Socket& socket : guessing) {
        const test::Reply reply = test::cut_frames(test::read_until_closed(socket));
        if (reply.raw.empty()) {
            ++unanswered;
        } else {
            EXPECT_EQ(reply.response_text(), R"({"status": "error", "message": "Unauthorized"})");
        }
    }
    EXPECT_GE(unanswered, 2);
    EXPECT_TRUE(test::lines_starting_with(log_.lines(), "[警告]").empty());
}

TEST_F(ConnectionTest, AFloodOfWrongTokensLeavesAFewLinesASecond) {
    serve({}, true, false);
    constexpr int FLOOD = 200;
    const auto begin = Clock::now();
    for (int i = 0; i < FLOOD; ++i) {
        Socket socket = connect_from("127.0.0.1");
        send_request(socket, listing("wrong"));
        test::read_until_closed(socket);
    }
    const std::string failed = "[拒否] 認証失敗: 127.0.0.1";
    // What is held back is told within about a second.
    EXPECT_TRUE(test::wait_for([&] { return test::told(log_.lines(), failed) == FLOOD; }));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin);
    const auto lines = test::lines_starting_with(log_.lines(), failed).size();
    EXPECT_LE(lines,
              (MAX_FAILURE_LINES_PER_SECOND + 1) * static_cast<std::size_t>(seconds.count() + 1));
    EXPECT_LT(lines, std::size_t{FLOOD / 4});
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
