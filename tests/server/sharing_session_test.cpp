#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "protocol/frame.h"
#include "protocol/password_token.h"
#include "protocol/wire_json.h"
#include "sharing_fixture.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using test::SharingTest;
using ::testing::ElementsAreArray;

// Asks the server on the port for its listing; the answer's text.
std::string fetch_listing(std::uint16_t port) {
    Json request = Json::object();
    request["command"] = "list";
    // Must be the password that settings() gives the session, which is started with use_password
    // on.
    request["auth"] = *password_token("secret");
    Socket client = Socket::tcp();
    // Bounds the wait, so a server that takes the connection but stays silent cannot hang the run.
    client.set_timeout(10s);
    client.connect("127.0.0.1", port);
    send_data(client, as_bytes(to_wire_json(request)));
    const auto response = receive_data(client);
    // No response becomes an empty text, which fails the caller's comparison with the listing
    // instead of dereferencing an empty optional.
    return response ? std::string(response->begin(), response->end()) : std::string();
}

// A non-loopback IPv4 address of this machine, if it has one.
std::optional<std::string> own_address() {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* it = all; it != nullptr && !found; it = it->ifa_next) {
        // An interface may be listed without an address, so the null check has to come before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in address{};
        // Copied into a sockaddr_in of its own rather than read through a cast pointer; the
        // AF_INET check above makes the copied size right.
        std::memcpy(&address, it->ifa_addr, sizeof address);
        const Endpoint endpoint = from_sockaddr(address);
        if (!endpoint.ip.starts_with("127.")) found = endpoint.ip;
    }
    // The list belongs to the caller once getifaddrs() succeeds. The loop leaves by its condition,
    // not by a return, so this is reached on a match too, and `found` holds its own copy of the
    // text.
    freeifaddrs(all);
    return found;
}

TEST_F(SharingTest, ReportsEveryStepInOrderAndLooksUpOnItsWorker) {
    test::UdpPeer stun = stun_responder();
    start(settings(), seams({{"127.0.0.1", stun.port()}}));
    ASSERT_TRUE(test::wait_for([&] { return !events_->lines().empty() && saw_outcome(); }, 20s));
    const std::string tunnel_port = session_->server()->ngrok_port();
    const std::vector<std::string> serving = {
        "log [STUN] 外部アドレスを取得中...",
        "log [STUN] 外部: 127.0.0.1:" + port_text(),
        "external 127.0.0.1:" + port_text(),
        "local 127.0.0.1:" + port_text(),
        "log [発見] LAN内ブロードキャスト開始",
        "log [起動] P2Pサーバー起動: 0.0.0.0:" + port_text(),
        "outcome serving 127.0.0.1:" + tunnel_port,
    };
    EXPECT_THAT(events_->lines(), ElementsAreArray(serving));
    EXPECT_NE(tunnel_port, port_text());

    // Asked from the server's own port; only the first line came on the
    // thread that started the session.
    ASSERT_EQ(stun.received().size(), 1u);
    EXPECT_EQ(stun.received()[0].source.port, port_);
    const std::vector<std::thread::id> threads = events_->threads();
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    for (std::size_t i = 1; i < threads.size(); ++i) {
        EXPECT_NE(threads[i], std::this_thread::get_id()) << serving[i];
        // Comparing with threads[1] shows that one worker reports all the later events, not merely
        // that they came on some other thread.
        EXPECT_EQ(threads[i], threads[1]) << serving[i];
    }

    // Announced with the STUN answer, and served directly and through the tunnel.
    ASSERT_TRUE(test::wait_for([&] { return !lan_.received().empty(); }));
    const Json announcement = parse_wire_json(test::text_of(lan_.received()[0].data));
    EXPECT_EQ(announcement["port"], port_);
    EXPECT_EQ(announcement["external_ip"], "127.0.0.1");
    EXPECT_EQ(announcement["external_port"], port_);
    // The temporary folder is left empty, so both routes must give this exact text, spaces
    // included.
    const std::string listing = R"({"status": "success", "files": []})";
    EXPECT_EQ(fetch_listing(port_), listing);
    EXPECT_EQ(fetch_listing(static_cast<std::uint16_t>(std::stoi(tunnel_port))), listing);

    session_->stop();

    // Checked without waiting: the stop line must already be recorded, on the caller's thread,
    // when stop() returns.
    EXPECT_EQ(events_->lines().back(), "log サーバー停止");
    EXPECT_EQ(events_->threads().back(), std::this_thread::get_id());
    EXPECT_TRUE(port_is_free());
    EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    EXPECT_FALSE(session_->server()->is_running());
    // A second stop says nothing more.
    const std::size_t count = events_->lines().size();
    session_->stop();
    EXPECT_EQ(events_->lines().size(), count);
}

// Where a stop comes: from within the first event beginning with `stop_at`
// (on the session's worker), or from the test's thread once `stop_at` has
// been seen ("" while the STUN lookup waits for a server that never answers).
struct Stage {
    // Becomes part of the test's name, so it must be unique and free of spaces and dashes.
    std::string name;
    std::string stop_at;
    bool from_worker;
    // How many of a serving session's events come before "サーバー停止".
    std::size_t reported;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing stage would be printed
// as raw bytes.
void PrintTo(const Stage& stage, std::ostream* out) { *out << stage.name; }

// SharingTest already derives from Test, so the parameter is added through WithParamInterface;
// TestWithParam would bring in a second Test base.
class SharingStageTest : public SharingTest, public ::testing::WithParamInterface<Stage> {};

TEST_P(SharingStageTest, StopsCleanly) {
    const Stage& stage = GetParam();
    test::UdpPeer silent;
    test::UdpPeer stun = stun_responder();
    const std::uint16_t stun_port = stage.stop_at.empty() ? silent.port() : stun.port();
    // Set before start(), because the worker could otherwise pass the awaited event before the
    // recorder knows of it.
    if (stage.from_worker) events_->stop_at(stage.stop_at);

    start(settings(), seams({{"127.0.0.1", stun_port}}));
    if (stage.from_worker) {
        ASSERT_TRUE(test::wait_for([&] { return saw("log サーバー停止"); }, 20s));
    } else {
        ASSERT_TRUE(test::wait_for(
            [&] {
                // A request at the silent peer shows that the lookup has been sent and is now
                // waiting for an answer.
                if (stage.stop_at.empty()) return !silent.received().empty();
                const auto lines = events_->lines();
                return !lines.empty() && lines.back().starts_with(stage.stop_at);
            },
            20s));
        session_->stop();
        // The lookup's socket, the listener and the responder are let go of
        // by the time stop() returns.
        EXPECT_TRUE(port_is_free());
    }

    // Nothing of the session's own follows its stop, however long one waits.
    const std::weak_ptr<SharingSession> watched = session_;
    // The recorder holds the session only weakly, so after this reset expiry means that its other
    // owners have let go too. The lines are read only then, when the session can add no more.
    session_.reset();
    ASSERT_TRUE(test::wait_for([&] { return watched.expired(); }, 20s));
    const std::vector<std::string> lines = events_->lines();
    // Fatal, because the indexing below relies on it: a stage with 3 reported events has 4 lines,
    // the last being the stop.
    ASSERT_EQ(lines.size(), stage.reported + 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "log [STUN] 外部アドレスを取得中...");
    if (stage.reported >= 3) {
        EXPECT_EQ(lines[2], "external 127.0.0.1:" + port_text());
    }
    // With 3 reported events lines[3] is already the stop line, so the local address is looked for
    // only from 4 on.
    if (stage.reported >= 4) {
        EXPECT_EQ(lines[3], "local 127.0.0.1:" + port_text());
    }
    EXPECT_EQ(lines.back(), "log サーバー停止");
    EXPECT_TRUE(port_is_free());
    EXPECT_EQ(test::child_pids(), std::vector<pid_t>{});
    EXPECT_TRUE(stage.stop_at.empty() || silent.received().empty());
    // The announcing line is the fifth event; from that stage on, packets may rightly have gone
    // out.
    if (stage.reported < 5) {
        // Stopped before it began announcing: it never does.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(lan_.received().empty());
    }
}

// Each number is the place of the stopping event in the full run of seven: "external " comes
// third, "local " fourth, "outcome " seventh. An event added to the start-up shifts the numbers
// after it, here and in the thresholds above.
INSTANTIATE_TEST_SUITE_P(EveryStageOfStartUp, SharingStageTest,
                         ::testing::Values(Stage{"DuringTheStunLookup", "", false, 1},
                                           Stage{"AtTheStunAnswer", "external ", true, 3},
                                           Stage{"AtTheLocalAddress", "local ", true, 4},
                                           Stage{"OnceAnnouncing", "log [発見] ", true, 5},
                                           Stage{"OnceListening", "log [起動] ", true, 6},
                                           Stage{"AtTheOutcome", "outcome ", true, 7},
                                           Stage{"WhileServing", "outcome ", false, 7}),
                         [](const ::testing::TestParamInfo<Stage>& stage) {
                             return stage.param.name;
                         });

TEST_F(SharingTest, FailedLookupAndMissingAgentAreReportedInOrder) {
    // With no STUN servers to ask, the lookup fails without any waiting peer.
    SharingSeams chosen = seams({});
    const std::string agent = (temp_.path() / "ngrok").string();
    chosen.tunnel_agent.command = {agent};
    start(settings(false), chosen);
    ASSERT_TRUE(test::wait_for([&] { return saw_outcome(); }, 20s));
    EXPECT_THAT(
        events_->lines(),
        ElementsAreArray(std::vector<std::string>{
            "log [STUN] 外部アドレスを取得中...",
            "log [STUN] 警告: 外部アドレス取得失敗",
            "external none",
            "local 127.0.0.1:" + port_text(),
            "log [起動] P2Pサーバー起動: 0.0.0.0:" + port_text(),
            "log [エラー] ngrokトンネル開始に失敗したため、サーバーを起動できませんでした。",
            "log [対処] ngrok が見つかりません: " + agent + " に置いてください",
            "outcome tunnel_failed (ngrok が見つかりません: " + agent + " に置いてください)",
        }));
    // Without announcements; running until stopped all the same.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(lan_.received().empty());
    EXPECT_TRUE(session_->server()->is_running());
    session_->stop();
    EXPECT_EQ(events_->lines().back(), "log サーバー停止");
    EXPECT_TRUE(port_is_free());
}

TEST_F(SharingTest, TakenPortIsAFailedStartUp) {
    // Listens on the port until the test body ends, so the session's own attempt to take it must
    // fail.
    Socket taken = Socket::tcp();
    taken.bind({"0.0.0.0", port_});
    taken.listen(1);
    start(settings(false), seams({}));
    ASSERT_TRUE(test::wait_for([&] { return saw_outcome(); }, 20s));
    const std::vector<std::string> lines = events_->lines();
    const std::string advice =
        "ポート " + port_text() + " は使用中です。別のポートを指定してください";
    ASSERT_GE(lines.size(), 3u);
    // Counted from the end, so the earlier start-up lines may vary. The size check above is fatal
    // because size() - 3 would wrap round on a shorter list.
    EXPECT_EQ(lines[lines.size() - 3],
              "log [エラー] サーバー起動失敗: [Errno 98] Address already in use");
    EXPECT_EQ(lines[lines.size() - 2], "log [対処] " + advice);
    EXPECT_EQ(lines.back(), "outcome failed (" + advice + ")");
}

TEST(LocalIp, ComesFromTheRouteToTheProbe) {
    EXPECT_EQ(get_local_ip({"127.0.0.1", 9}), "127.0.0.1");
    // A broadcast address refuses a socket without broadcast permission.
    EXPECT_EQ(get_local_ip({"255.255.255.255", 80}), "127.0.0.1");
    const std::optional<std::string> own = own_address();
    if (!own) GTEST_SKIP() << "no address besides loopback";
    // The route to one of the machine's own addresses starts at that same address, so no outside
    // network is needed.
    EXPECT_EQ(get_local_ip({*own, 80}), *own);
}

}  // namespace
}  // namespace zok
