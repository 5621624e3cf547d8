/*
 * Covers the client's failures that take seconds to show: refused connections, punches without an
 * answer, a local port in use, and a server that falls silent. The connection tests share two
 * helpers, one for the console lines of the ten attempts and one for the failure that follows
 * them. Where time is measured, the lower limit proves that the client really waited, and the
 * upper one leaves room for a slow machine.
 */
#include "client/p2p_client.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "client/scripted_server.h"
#include "client/test_data.h"
#include "nat/hole_punching.h"
#include "nat/udp_peer.h"
#include "protocol/frame.h"
#include "support/failure_of.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;

// Builds the lines for attempts 1 to 10, each ending in the system's own error. They are the place
// where the real cause can be seen, as the final failure does not carry it.
std::vector<std::string> failed_attempt_lines(const std::string& error) {
    std::vector<std::string> lines;
    for (int n = 1; n <= 10; ++n) {
        lines.push_back("[P2P] 接続失敗 (リトライ " + std::to_string(n) + "/10): " + error);
    }
    return lines;
}

// The final failure has one fixed text whatever stopped the attempts. Even a port in use, logged
// as errno 98 on each attempt, ends as errno 61.
void expect_max_retries(const std::function<void()>& action) {
    const Failure failure = test::failure_of(action);
    EXPECT_EQ(failure.kind(), "ConnectionRefusedError");
    EXPECT_EQ(failure.text(), "[Errno 61] Connection refused (Max retries reached: 10)");
}

// Punches are answered, so the attempts follow one another quickly. The
// connection tried alongside the first punch is refused without a word, and
// the burst goes on: six punch calls, then one before each attempt after the
// first, each ended by its acknowledgement.
TEST(P2PClientConnection, RefusedTenTimesThenGivesUp) {
    test::UdpPeer responder(
        [](const Datagram&) { return std::vector<Bytes>{test::bytes_of(PUNCH_ACK_DATAGRAM)}; });
    test::ConsoleCapture console;
    const auto start = Clock::now();
    expect_max_retries([&] {
        P2PClient("127.0.0.1", responder.port(), "", false, test::free_tcp_and_udp_port())
            .get_file_list();
    });
    const auto elapsed = Clock::now() - start;
    EXPECT_THAT(console.lines(), ::testing::ElementsAreArray(
                                     failed_attempt_lines("[Errno 111] Connection refused")));
    // Ten half-second pauses; the punches are answered at once.
    EXPECT_GE(elapsed, 5s);
    EXPECT_LT(elapsed, 20s);
    // Six calls in the burst and one before each of the nine later attempts make 15. As each is
    // acknowledged at once, each sends a single datagram.
    EXPECT_EQ(responder.received().size(), 15u);
}

TEST(P2PClientConnection, NothingAnsweringTakesTheWholeDance) {
    const test::SilentPort nothing;
    test::ConsoleCapture console;
    const auto start = Clock::now();
    expect_max_retries([&] {
        P2PClient("127.0.0.1", nothing.port(), "", false, test::free_tcp_and_udp_port())
            .get_file_list();
    });
    const auto elapsed = Clock::now() - start;
    EXPECT_THAT(console.lines(), ::testing::ElementsAreArray(
                                     failed_attempt_lines("[Errno 111] Connection refused")));
    // Fifteen unanswered punch calls of 3 seconds and ten half-second pauses.
    EXPECT_GE(elapsed, 45s);
    // The waits add up to about 50 seconds, 15 times 3 and 10 times a half.
    EXPECT_LT(elapsed, 90s);
}

TEST(P2PClientConnection, LocalPortInUseFailsEveryAttempt) {
    test::ScriptedServer server(test::respond(R"({"status": "success", "files": []})"));
    // A port given to the constructor is kept for all attempts, so the client cannot escape the
    // blocker by drawing another.
    const std::uint16_t local_port = test::free_tcp_and_udp_port();
    Socket blocker = Socket::tcp();
    // Bound without address reuse, which makes the client's own bind to this port fail. The server
    // is ready to answer, so nothing else can be the cause.
    blocker.bind({"0.0.0.0", local_port});
    test::ConsoleCapture console;
    expect_max_retries(
        [&] { P2PClient("127.0.0.1", server.port(), "", false, local_port).get_file_list(); });
    EXPECT_THAT(console.lines(), ::testing::ElementsAreArray(
                                     failed_attempt_lines("[Errno 98] Address already in use")));
    // Shows that the attempts failed at the bind, before a connection was made.
    EXPECT_EQ(server.host().connections(), 0);
}

// Holds the connection without another byte until the client leaves.
void wait_for_the_client_to_leave(Socket& connection) {
    std::array<std::uint8_t, 64> ignored{};
    // receive_some gives 0 once the client has closed. Returning earlier would close the
    // connection from this side, and the client would see a lost connection instead of a timeout.
    while (connection.receive_some(ignored) > 0) {
    }
}

TEST(P2PClientTimeout, SilentServerTimesOutAfterThreeSeconds) {
    test::ScriptedServer server(wait_for_the_client_to_leave);
    P2PClient client("127.0.0.1", server.port(), "", false, test::free_tcp_and_udp_port());
    const auto start = Clock::now();
    const Failure failure = test::failure_of([&] { client.get_file_list(); });
    EXPECT_EQ(failure.kind(), "TimeoutError");
    EXPECT_EQ(failure.text(), "timed out");
    const auto elapsed = Clock::now() - start;
    // The wait for a response is three seconds. The time spent connecting comes on top, so this
    // limit is exact only from below.
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 8s);
}

TEST(P2PClientTimeout, StalledFileLeavesNothingBehind) {
    test::ScriptedServer server([](Socket& connection) {
        test::send_text(connection, R"({"status": "success", "size": 1000})");
        const auto header = encode_frame_header(1000);
        connection.send_all(header);
        // Half of the 1000 bytes announced, so the client has begun to take in the file when the
        // silence starts.
        connection.send_all(test::pattern_bytes(500));
        wait_for_the_client_to_leave(connection);
    });
    test::TempFolder folder;
    folder.write("a.bin", "old");
    EXPECT_EQ(test::failure_of([&] {
                  P2PClient("127.0.0.1", server.port(), "", false, test::free_tcp_and_udp_port())
                      .download_file_to("a.bin", test::destination_in(folder.path(), "a.bin"));
              }).kind(),
              "TimeoutError");
    // Neither the 500 bytes received nor a partial file may remain, and the old file keeps its
    // name and content.
    EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre("a.bin"));
    EXPECT_EQ(test::read_file(folder.path() / "a.bin"), "old");
}

}  // namespace
}  // namespace zok
