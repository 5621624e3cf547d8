/*
 * Tests both sides of LAN discovery over real UDP sockets on loopback, the announcer against a
 * plain receiver and the listener against hand-written datagrams. Results are read from three
 * places: the peers a recorder was told of, the lines on the captured console and the number of
 * live threads. Listener tests start a search, wait until its port is bound, send their datagrams
 * and then a good announcement as a sentinel; once that is reported, what came before it has been
 * handled, and the absence of a report or line means something.
 */
#include "discovery/local_network_discovery.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "discovery_fixture.h"
#include "support/loopback.h"

namespace zok::test {
namespace {

using namespace std::chrono_literals;

// Serves both as input for the listener and as the text expected from an announcer without a
// public address, so key order and spacing must match the wire exactly.
std::string announcement_for(int port) {
    return R"({"type": "ZOK_ANNOUNCE", "port": )" + std::to_string(port) +
           R"(, "external_ip": "", "external_port": 0})";
}

// The announcement of port 9999 padded to exactly 1024 bytes, the most a
// datagram may have.
std::string announcement_of_1024_bytes() {
    std::string datagram = announcement_for(9999);
    // Spaces after the opening brace don't change the JSON. The plain text is 77 bytes long, so
    // 947 spaces are put in.
    datagram.insert(1, std::string(1024 - datagram.size(), ' '));
    return datagram;
}

// Names each parameterised case after its `name` field.
constexpr auto case_name = [](const auto& test_case) { return std::string(test_case.param.name); };

// ---- Announcing side ----

struct AnnouncementCase {
    // Becomes part of the test's name, so it must be unique within the suite and hold nothing but
    // letters, digits and underscores.
    const char* name;
    int server_port;
    ExternalInfo external_info;
    // The whole expected datagram, compared byte for byte.
    const char* wire;
};
// GoogleTest finds this overload by argument type and shows the case by its name in messages
// instead of dumping its bytes.
void PrintTo(const AnnouncementCase& test_case, std::ostream* out) { *out << test_case.name; }

class AnnouncementBytes : public DiscoveryTest,
                          public ::testing::WithParamInterface<AnnouncementCase> {};

TEST_P(AnnouncementBytes, AreSentAtOnceToTheDiscoveryPort) {
    // Bound before the announcer starts, because the first announcement is sent at once and would
    // otherwise be lost.
    UdpReceiver receiver;
    LocalNetworkDiscovery discovery(receiver.port(), "127.0.0.1");
    discovery.start_broadcast(GetParam().server_port, GetParam().external_info);

    const auto datagram = receiver.receive(3s);
    ASSERT_TRUE(datagram) << "no announcement arrived";
    EXPECT_EQ(text_of(datagram->data), GetParam().wire);
    EXPECT_EQ(datagram->source.ip, "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, AnnouncementBytes,
    ::testing::Values(
        AnnouncementCase{"PublicAddress",
                         9999,
                         {"203.0.113.5", 40000},
                         R"({"type": "ZOK_ANNOUNCE", "port": 9999, "external_ip": "203.0.113.5", )"
                         R"("external_port": 40000})"},
        AnnouncementCase{"NoStunAnswer",
                         12345,
                         {std::nullopt, std::nullopt},
                         R"({"type": "ZOK_ANNOUNCE", "port": 12345, "external_ip": "", )"
                         R"("external_port": 0})"},
        AnnouncementCase{"AddressWithoutPort",
                         1,
                         {"198.51.100.1", std::nullopt},
                         R"({"type": "ZOK_ANNOUNCE", "port": 1, "external_ip": "198.51.100.1", )"
                         R"("external_port": 0})"},
        AnnouncementCase{"NonAsciiIsEscaped",
                         65535,
                         {"h\xc3\xa9\"", 7},
                         R"({"type": "ZOK_ANNOUNCE", "port": 65535, "external_ip": "h\u00e9\"", )"
                         R"("external_port": 7})"}),
    case_name);

using Announcer = DiscoveryTest;

TEST_F(Announcer, EndsAtOnceWhenStoppedDuringItsPause) {
    UdpReceiver receiver;
    LocalNetworkDiscovery discovery(receiver.port(), "127.0.0.1");
    discovery.start_broadcast(9999, {});
    // The first datagram shows that the announcer has sent and is on its way into its pause, so
    // the stop below has to cut that pause short.
    ASSERT_TRUE(receiver.receive(3s));
    ASSERT_TRUE(threads_settle_at(1));

    const auto stopped_at = std::chrono::steady_clock::now();
    discovery.stop_broadcast();
    EXPECT_TRUE(threads_settle_at(0, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
    // The receiver is still bound, so an announcement sent after the stop would show up here.
    EXPECT_FALSE(receiver.receive(300ms));
}

TEST_F(Announcer, RestartLeavesOneAnnouncerSendingTheNewPort) {
    UdpReceiver receiver;
    LocalNetworkDiscovery discovery(receiver.port(), "127.0.0.1");
    discovery.start_broadcast(1111, {});
    const auto first = receiver.receive(3s);
    ASSERT_TRUE(first);
    EXPECT_EQ(text_of(first->data), announcement_for(1111));

    // Started again without a stop in between: the new announcer must take the place of the first,
    // not run beside it.
    discovery.start_broadcast(2222, {});
    const auto second = receiver.receive(3s);
    ASSERT_TRUE(second);
    EXPECT_EQ(text_of(second->data), announcement_for(2222));
    // One thread above the baseline; two would mean that the announcer of port 1111 is still
    // alive.
    EXPECT_TRUE(threads_settle_at(1));
}

TEST_F(Announcer, ReportsSendFailuresAboutEverySecondWhileRunning) {
    // Linux refuses to send a UDP datagram to port 0.
    LocalNetworkDiscovery discovery(0, "127.0.0.1");
    discovery.start_broadcast(9999, {});
    // Three lines are awaited instead of one, to show that the announcer goes on after a failed
    // send.
    ASSERT_TRUE(wait_for(
        [&] { return lines_starting(console_, "ブロードキャストエラー: ").size() >= 3; }, 6s));
    EXPECT_EQ(lines_starting(console_, "ブロードキャストエラー: ").front(),
              "ブロードキャストエラー: [Errno 22] Invalid argument");

    discovery.stop_broadcast();
    EXPECT_TRUE(threads_settle_at(0));
    // The wait above lasts up to 6 seconds. With one failure at the start and one after each
    // second, that makes 1 + 6 = 7 lines at most.
    EXPECT_LE(lines_starting(console_, "ブロードキャストエラー: ").size(), 7u)
        << "failures are retried after a pause of about a second";
}

// ---- Listening side ----

class Listener : public DiscoveryTest {
  protected:
    void SetUp() override {
        // The base class counts the threads first, so whatever discovery starts comes on top of
        // the baseline.
        DiscoveryTest::SetUp();
        port_ = free_udp_port();
        discovery_ = std::make_unique<LocalNetworkDiscovery>(port_, "127.0.0.1");
    }
    void TearDown() override {
        // Must come before the base class's check, which would otherwise count threads of a
        // discovery that is still running.
        discovery_.reset();
        DiscoveryTest::TearDown();
    }

    void start_search(PeerRecorder& recorder) {
        // The callback keeps the recorder's list alive by itself, so a recorder local to the test
        // may go before the search ends.
        discovery_->start_listen(recorder.callback());
        wait_until_listening(port_);
    }

    // Sends a good announcement and waits for it, so that every datagram sent
    // before it has been handled.
    void expect_sentinel_heard(const PeerRecorder& recorder, int sentinel_port = 4321) {
        // The sentinel is a peer too and adds one to the recorder's count. A second sentinel in
        // the same search needs another port: a known peer isn't reported again, and
        // wait_for_port() would find the old entry at once.
        send_datagram(port_, announcement_for(sentinel_port));
        EXPECT_TRUE(recorder.wait_for_port(sentinel_port)) << "the listener stopped listening";
    }

    std::uint16_t port_ = 0;
    // Held by pointer so that TearDown() can destroy it ahead of the thread check.
    std::unique_ptr<LocalNetworkDiscovery> discovery_;
};

TEST_F(Listener, HearsAnAnnouncerOfTheSameObjectOnItsOwnThread) {
    PeerRecorder recorder;
    start_search(recorder);
    discovery_->start_broadcast(9999, {});

    ASSERT_TRUE(recorder.wait_for_port(9999));
    const HeardPeer peer = recorder.peers().front();
    // The announcer had no public address but still sent both keys, so they arrive as "" and 0,
    // not as absent.
    EXPECT_TRUE(peer.same_values({"127.0.0.1", 9999, "", 0, {}}));
    EXPECT_NE(peer.thread, std::this_thread::get_id());
}

TEST_F(Listener, ReportsAPeerOncePerSearch) {
    PeerRecorder recorder;
    start_search(recorder);
    for (int i = 0; i < 5; ++i) send_datagram(port_, announcement_for(9999));
    // The same address on another port is another peer.
    send_datagram(port_, announcement_for(9998));
    expect_sentinel_heard(recorder);
    const auto peers = recorder.peers();
    // Port 9999 once in spite of five datagrams, port 9998, and the sentinel.
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_TRUE(peers[0].same_values({"127.0.0.1", 9999, "", 0, {}}));
    EXPECT_TRUE(peers[1].same_values({"127.0.0.1", 9998, "", 0, {}}));

    PeerRecorder second_search;
    start_search(second_search);
    send_datagram(port_, announcement_for(9999));
    EXPECT_TRUE(second_search.wait_for_port(9999)) << "a new search forgets the known peers";
    EXPECT_EQ(recorder.count(), 3u) << "the first search reported after it ended";
    // Starting the second search must also have ended the first one's thread.
    EXPECT_TRUE(threads_settle_at(1));
}

TEST_F(Listener, ReportsTheValuesAsAnnounced) {
    PeerRecorder recorder;
    start_search(recorder);
    // The keys come in another order than the announcer writes them, along with an unknown key,
    // and neither may matter.
    send_datagram(port_, R"({"external_port": 40001, "port": 8080, "type": "ZOK_ANNOUNCE",)"
                         R"( "external_ip": "203.0.113.9", "extra": [1, 2]})");
    ASSERT_TRUE(recorder.wait_for_port(8080));
    EXPECT_TRUE(
        recorder.peers().front().same_values({"127.0.0.1", 8080, "203.0.113.9", 40001, {}}));
}

struct ValuesCase {
    const char* name;
    std::string datagram;
    HeardPeer expected;
};
void PrintTo(const ValuesCase& test_case, std::ostream* out) { *out << test_case.name; }

class AnnouncementValues : public Listener, public ::testing::WithParamInterface<ValuesCase> {};

TEST_P(AnnouncementValues, AreReportedWithAbsentPublicValuesAsAbsent) {
    PeerRecorder recorder;
    start_search(recorder);
    send_datagram(port_, GetParam().datagram);
    ASSERT_TRUE(wait_for([&] { return recorder.count() == 1; }));
    // On a mismatch EXPECT_PRED2 prints both peers through PrintTo, where EXPECT_TRUE would merely
    // say false.
    EXPECT_PRED2([](const HeardPeer& a, const HeardPeer& b) { return a.same_values(b); },
                 recorder.peers().front(), GetParam().expected);
    EXPECT_TRUE(console_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, AnnouncementValues,
    ::testing::Values(ValuesCase{"OnlyTypeAndPort",
                                 R"({"type": "ZOK_ANNOUNCE", "port": 9999})",
                                 {"127.0.0.1", 9999, std::nullopt, std::nullopt, {}}},
                      ValuesCase{
                          "PublicAddressWithoutPort",
                          R"({"type": "ZOK_ANNOUNCE", "port": 80, "external_ip": "203.0.113.9"})",
                          {"127.0.0.1", 80, "203.0.113.9", std::nullopt, {}}},
                      ValuesCase{"HighestValues",
                                 R"({"type": "ZOK_ANNOUNCE", "port": 65535, "external_ip": )"
                                 R"("255.255.255.255", "external_port": 65535})",
                                 {"127.0.0.1", 65535, "255.255.255.255", 65535, {}}},
                      ValuesCase{"LowestValues",
                                 R"({"type": "ZOK_ANNOUNCE", "port": 1, "external_ip": "0.0.0.0", )"
                                 R"("external_port": 0})",
                                 {"127.0.0.1", 1, "0.0.0.0", 0, {}}}),
    case_name);

struct BadAnnouncementCase {
    const char* name;
    // Starts with its own comma, because the test puts it straight after the type: ', "port": 0'
    // gives {"type": "ZOK_ANNOUNCE", "port": 0}.
    std::string fields;  // what follows "type" in the announcement
    const char* reason;
};
void PrintTo(const BadAnnouncementCase& test_case, std::ostream* out) { *out << test_case.name; }

class BadAnnouncement : public Listener,
                        public ::testing::WithParamInterface<BadAnnouncementCase> {};

constexpr const char* BAD_PORT = R"("port" is not an integer from 1 to 65535)";
constexpr const char* BAD_EXTERNAL_PORT = R"("external_port" is not an integer from 0 to 65535)";
constexpr const char* BAD_EXTERNAL_IP = R"("external_ip" is neither empty nor an IPv4 address)";

TEST_P(BadAnnouncement, IsIgnoredWithALineNamingTheValue) {
    PeerRecorder recorder;
    start_search(recorder);
    send_datagram(port_, R"({"type": "ZOK_ANNOUNCE")" + GetParam().fields + "}");
    expect_sentinel_heard(recorder);
    EXPECT_EQ(recorder.count(), 1u) << "only the sentinel is a peer";
    // Compares the complete console output, so a second line or one about the sentinel would fail
    // as well.
    EXPECT_EQ(
        console_.lines(),
        std::vector<std::string>{std::string("不正な告知を無視: 127.0.0.1: ") + GetParam().reason});
}

// Several values would pass if they were converted before being checked: 4294968295 is 2^32 + 999
// and would wrap to port 999 in 32 bits, true would become 1, and 99.5 would be cut to 99. Even
// 9999.0 is refused, since it is written as a floating-point number. The last cases hold control
// characters that would otherwise reach the console, so the expected line names the key and not
// the value.
INSTANTIATE_TEST_SUITE_P(
    Discovery, BadAnnouncement,
    ::testing::Values(
        BadAnnouncementCase{"PortMissing", R"(, "external_ip": "", "external_port": 0)", BAD_PORT},
        BadAnnouncementCase{"PortString", R"(, "port": "9999")", BAD_PORT},
        BadAnnouncementCase{"PortNegative", R"(, "port": -1)", BAD_PORT},
        BadAnnouncementCase{"PortZero", R"(, "port": 0)", BAD_PORT},
        BadAnnouncementCase{"PortAbove65535", R"(, "port": 65536)", BAD_PORT},
        BadAnnouncementCase{"PortBeyondInt", R"(, "port": 4294968295)", BAD_PORT},
        BadAnnouncementCase{"PortFractional", R"(, "port": 99.5)", BAD_PORT},
        BadAnnouncementCase{"PortWholeFloat", R"(, "port": 9999.0)", BAD_PORT},
        BadAnnouncementCase{"PortNull", R"(, "port": null)", BAD_PORT},
        BadAnnouncementCase{"PortBool", R"(, "port": true)", BAD_PORT},
        BadAnnouncementCase{"PortList", R"(, "port": [9999])", BAD_PORT},
        BadAnnouncementCase{"ExternalPortNegative", R"(, "port": 1, "external_port": -1)",
                            BAD_EXTERNAL_PORT},
        BadAnnouncementCase{"ExternalPortAbove65535", R"(, "port": 1, "external_port": 65536)",
                            BAD_EXTERNAL_PORT},
        BadAnnouncementCase{"ExternalPortString", R"(, "port": 1, "external_port": "0")",
                            BAD_EXTERNAL_PORT},
        BadAnnouncementCase{"ExternalPortNull", R"(, "port": 1, "external_port": null)",
                            BAD_EXTERNAL_PORT},
        BadAnnouncementCase{"ExternalPortFractional", R"(, "port": 1, "external_port": 0.5)",
                            BAD_EXTERNAL_PORT},
        BadAnnouncementCase{"ExternalPortBool", R"(, "port": 1, "external_port": false)",
                            BAD_EXTERNAL_PORT},
        BadAnnouncementCase{"ExternalIpNumber", R"(, "port": 1, "external_ip": 5)",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpNull", R"(, "port": 1, "external_ip": null)",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpName", R"(, "port": 1, "external_ip": "example.com")",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpThreeParts", R"(, "port": 1, "external_ip": "1.2.3")",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpFiveParts", R"(, "port": 1, "external_ip": "1.2.3.4.5")",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpPartAbove255", R"(, "port": 1, "external_ip": "1.2.3.256")",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpLeadingZero", R"(, "port": 1, "external_ip": "01.2.3.4")",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpEmptyPart", R"(, "port": 1, "external_ip": "1..3.4")",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpSpace", R"(, "port": 1, "external_ip": " 1.2.3.4")",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpLineFeed", R"(, "port": 1, "external_ip": "1.2.3.4\n")",
                            BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpEscapeSequence",
                            R"(, "port": 1, "external_ip": "\u001b[2J1.2.3.4")", BAD_EXTERNAL_IP},
        BadAnnouncementCase{"ExternalIpBidiOverride",
                            R"(, "port": 1, "external_ip": "\u202e1.2.3.4")", BAD_EXTERNAL_IP}),
    case_name);

// Sums the lines and the held-back counts they tell, " (ほかN回)".
std::size_t lines_and_held_back(const std::vector<std::string>& lines) {
    static const std::string mark = " (ほか";
    std::size_t total = 0;
    for (const std::string& line : lines) {
        ++total;
        if (const auto at = line.rfind(mark); at != std::string::npos) {
            // Reads the number right after the mark and stops at the first character that is no
            // digit: a line ending in " (ほか59回)" adds 59 to the 1 already counted for the line
            // itself.
            total += std::stoul(line.substr(at + mark.size()));
        }
    }
    return total;
}

TEST_F(Listener, LinesAboutBadDatagramsComeAtMostOnceASecondAndCountTheRest) {
    PeerRecorder recorder;
    start_search(recorder);
    constexpr std::size_t BURST = 60;
    const auto begin = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < BURST; ++i) {
        // Ports 70000 to 70059 are out of range, so these are malformed announcements, while the
        // text below isn't JSON at all. Alternating them keeps both kinds of line under pressure
        // together.
        send_datagram(port_,
                      R"({"type": "ZOK_ANNOUNCE", "port": )" + std::to_string(70000 + i) + "}");
        send_datagram(port_, "not JSON " + std::to_string(i));
    }
    expect_sentinel_heard(recorder);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin)
            .count();
    // Whole seconds, rounded down, plus the line that may come at the very start: a burst of 0.4
    // seconds allows 1 line of each kind, one of 2.3 seconds allows 3.
    const auto allowed = static_cast<std::size_t>(seconds) + 1;
    EXPECT_LE(lines_starting(console_, "不正な告知を無視: ").size(), allowed);
    EXPECT_LE(lines_starting(console_, "受信エラー: ").size(), allowed);

    // A quiet second later the next line of each kind tells what was held back.
    std::this_thread::sleep_for(1100ms);
    send_datagram(port_, R"({"type": "ZOK_ANNOUNCE", "port": 0})");
    send_datagram(port_, "not JSON either");
    // Port 4321 is already known to this search, so another sentinel is needed.
    expect_sentinel_heard(recorder, 4322);
    const auto malformed = lines_starting(console_, "不正な告知を無視: ");
    const auto unreadable = lines_starting(console_, "受信エラー: ");
    // back() on an empty vector is undefined, so the test has to stop here if a kind has no line.
    ASSERT_FALSE(malformed.empty());
    ASSERT_FALSE(unreadable.empty());
    EXPECT_TRUE(malformed.back().ends_with("回)")) << malformed.back();
    EXPECT_TRUE(unreadable.back().ends_with("回)")) << unreadable.back();
    // Each bad datagram is either a line or part of a later line's count. If the burst printed one
    // line, the last line tells of the other 59, and 1 + 1 + 59 makes 61.
    EXPECT_EQ(lines_and_held_back(malformed), BURST + 1);
    EXPECT_EQ(lines_and_held_back(unreadable), BURST + 1);
    // The two sentinels; no bad datagram became a peer.
    EXPECT_EQ(recorder.count(), 2u);
}

// Four peers from each address, the most one address may have reported.
std::string address_of_port(int port) { return "127.0.0." + std::to_string(10 + (port - 1) / 4); }

TEST_F(Listener, ASearchReportsAtMost64Peers) {
    const std::string full = "ピアが64件に達したため、この検索では新しいピアを無視します";
    PeerRecorder recorder;
    start_search(recorder);
    for (int port = 1; port <= 70; ++port) {
        send_datagram(port_, announcement_for(port), address_of_port(port));
    }
    // A bad datagram's line shows that everything sent before it was handled.
    send_datagram(port_, "not JSON");
    // A sentinel announcement can't be used here, because a full search doesn't report new peers.
    ASSERT_TRUE(wait_for([&] { return !lines_starting(console_, "受信エラー: ").empty(); }));
    const auto peers = recorder.peers();
    ASSERT_EQ(peers.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        // The first 64 are kept in the order they came; later ones don't push them out.
        EXPECT_EQ(peers[static_cast<std::size_t>(i)].port, i + 1);
        EXPECT_EQ(peers[static_cast<std::size_t>(i)].ip, address_of_port(i + 1));
    }
    EXPECT_EQ(lines_starting(console_, "ピアが"), std::vector<std::string>{full});

    // Known peers stay quiet and new ones unreported, without another line.
    for (int port : {1, 64, 71, 72}) {
        // Ports 1 and 64 are known already, 71 and 72 are new.
        send_datagram(port_, announcement_for(port), address_of_port(port));
    }
    send_datagram(port_, R"({"type": "ZOK_ANNOUNCE"})");
    // Waits for the other kind of line this time, since the one about unreadable datagrams is
    // already on the console and would end the wait at once.
    ASSERT_TRUE(wait_for([&] { return !lines_starting(console_, "不正な告知を無視: ").empty(); }));
    EXPECT_EQ(recorder.count(), 64u);
    EXPECT_EQ(lines_starting(console_, "ピアが").size(), 1u);

    PeerRecorder next_search;
    start_search(next_search);
    send_datagram(port_, announcement_for(71), address_of_port(71));
    EXPECT_TRUE(next_search.wait_for_port(71)) << "a new search counts from 0 again";
}

TEST_F(Listener, OneAddressGetsAtMostFourPeersAndOthersAreStillHeard) {
    const std::string crowded = "127.0.0.2";
    const std::string full =
        crowded +
        "からのピアが4件に達したため、この検索ではこのアドレスからの新しいピアを無視します";
    PeerRecorder recorder;
    start_search(recorder);
    // The first four are reported and the other six dropped, with a single line about it.
    for (int port = 1; port <= 10; ++port) send_datagram(port_, announcement_for(port), crowded);
    send_datagram(port_, announcement_for(4000), "127.0.0.3");
    expect_sentinel_heard(recorder);
    const auto peers = recorder.peers();
    ASSERT_EQ(peers.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(peers[static_cast<std::size_t>(i)].same_values({crowded, i + 1, "", 0, {}}));
    }
    EXPECT_TRUE(peers[4].same_values({"127.0.0.3", 4000, "", 0, {}}));
    EXPECT_TRUE(peers[5].same_values({"127.0.0.1", 4321, "", 0, {}}));
    // The prefix fits a line about any of the addresses used here, so this also shows that no
    // other address was reported as full.
    EXPECT_EQ(lines_starting(console_, "127.0.0."), std::vector<std::string>{full});

    // The crowded address's known peers stay quiet, its new ones unreported,
    // without another line; other addresses are still heard.
    for (int port : {1, 11}) send_datagram(port_, announcement_for(port), crowded);
    send_datagram(port_, announcement_for(4001), "127.0.0.3");
    // Sent last, so once it is heard, the two datagrams before it have been handled.
    ASSERT_TRUE(recorder.wait_for_port(4001));
    EXPECT_EQ(recorder.count(), 7u);
    EXPECT_EQ(lines_starting(console_, "127.0.0.").size(), 1u);

    PeerRecorder next_search;
    start_search(next_search);
    send_datagram(port_, announcement_for(11), crowded);
    EXPECT_TRUE(next_search.wait_for_port(11)) << "a new search counts from 0 again";
}

// Cut to the first 1024 bytes, each of these would read otherwise than sent.
struct TruncatedCase {
    const char* name;
    std::string datagram;
};
void PrintTo(const TruncatedCase& test_case, std::ostream* out) { *out << test_case.name; }

class TruncatedDatagram : public Listener, public ::testing::WithParamInterface<TruncatedCase> {};

TEST_P(TruncatedDatagram, IsDroppedWithoutALine) {
    PeerRecorder recorder;
    start_search(recorder);
    // Sent many times: even if lines were held back to one a second, the first would still appear.
    for (int i = 0; i < 20; ++i) send_datagram(port_, GetParam().datagram);
    expect_sentinel_heard(recorder);
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(console_.lines(), std::vector<std::string>{});
}

// The sizes lie just past the limit and far beyond it: 1025 bytes, 9024, 77 + 1100 = 1177, and
// 60000, which is still below the 65507 bytes that a UDP datagram over IPv4 can carry.
INSTANTIATE_TEST_SUITE_P(
    Discovery, TruncatedDatagram,
    ::testing::Values(
        // The first 1024 bytes are a whole announcement; the whole datagram is not.
        TruncatedCase{"AnnouncementThenJunk", announcement_of_1024_bytes() + "x"},
        TruncatedCase{"AnnouncementThenMore",
                      announcement_of_1024_bytes() + std::string(8000, ' ')},
        // The first 1024 bytes cut the object.
        TruncatedCase{"CutObject", announcement_for(9999).insert(1, std::string(1100, ' '))},
        TruncatedCase{"Large", std::string(60000, '{')}),
    case_name);

TEST_F(Listener, IgnoresOtherTypesSilently) {
    PeerRecorder recorder;
    start_search(recorder);
    // Missing, numeric, null and lower-case types all count as other types. The ports differ from
    // one another, so an announcement taken by mistake would raise the count and not pass as a
    // known peer.
    for (const char* other :
         {R"({"type": "ZOK_PUNCH", "port": 1})", R"({"port": 2})", R"({"type": 3, "port": 3})",
          R"({"type": null, "port": 4})", R"({"type": "zok_announce", "port": 5})", R"({})"}) {
        send_datagram(port_, other);
    }
    expect_sentinel_heard(recorder);
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_TRUE(lines_starting(console_, "受信エラー: ").empty());
}

struct BadDatagramCase {
    const char* name;
    std::string datagram;
};
void PrintTo(const BadDatagramCase& test_case, std::ostream* out) { *out << test_case.name; }

class BadDatagram : public Listener, public ::testing::WithParamInterface<BadDatagramCase> {};

TEST_P(BadDatagram, IsReportedAndTheListenerGoesOn) {
    PeerRecorder recorder;
    start_search(recorder);
    send_datagram(port_, GetParam().datagram);
    expect_sentinel_heard(recorder);
    EXPECT_EQ(recorder.count(), 1u);
    const auto errors = lines_starting(console_, "受信エラー: ");
    // Exactly one line, and the test stops here otherwise, since front() needs an element.
    ASSERT_EQ(errors.size(), 1u);
    // The wording of the error is left open; there just has to be some text after the prefix.
    EXPECT_GT(errors.front().size(), std::string("受信エラー: ").size()) << "the error is named";
}

// Empty sends a datagram of zero bytes, which UDP delivers like any other and which doesn't mean
// that the sender has closed. The last three are valid JSON, but not objects.
INSTANTIATE_TEST_SUITE_P(Discovery, BadDatagram,
                         ::testing::Values(BadDatagramCase{"NotJson", "hello"},
                                           BadDatagramCase{"Empty", ""},
                                           BadDatagramCase{"NotUtf8", "{\"type\": \"\xff\xfe\"}"},
                                           BadDatagramCase{"Array", R"(["ZOK_ANNOUNCE", 9999])"},
                                           BadDatagramCase{"String", R"("ZOK_ANNOUNCE")"},
                                           BadDatagramCase{"Number", "9999"}),
                         case_name);

TEST_F(Listener, AnnouncementOfExactly1024BytesIsRead) {
    PeerRecorder recorder;
    start_search(recorder);
    const std::string datagram = announcement_of_1024_bytes();
    // Guards the test's own input: with a shorter datagram the limit itself would go untested.
    ASSERT_EQ(datagram.size(), 1024u);
    send_datagram(port_, datagram);
    EXPECT_TRUE(recorder.wait_for_port(9999));
}

// Failures come as fast as datagrams can: a line at most once a second,
// which counts the ones held back.
TEST_F(Listener, CallbackFailureIsReportedAndTheListenerGoesOn) {
    PeerRecorder recorder;
    auto record = recorder.callback();
    discovery_->start_listen([record](const std::string& ip, int port,
                                      std::optional<std::string> external_ip,
                                      std::optional<int> external_port) {
        // Recorded before anything is thrown, so the recorder also shows the calls that failed.
        record(ip, port, external_ip, external_port);
        if (port == 1) throw Failure("ValueError", "peer list is gone");
        // Not derived from std::exception, so a handler for that type alone would let it end the
        // thread and with it the program.
        if (port == 2) throw 42;
        if (port == 3) throw Failure("ValueError", "still gone");
    });
    wait_until_listening(port_);
    send_datagram(port_, announcement_for(1));
    send_datagram(port_, announcement_for(2));
    expect_sentinel_heard(recorder);
    // The failure for port 2 came within a second of the first, so it is held back for now and
    // counted in the next line.
    EXPECT_EQ(lines_starting(console_, "受信エラー: "),
              std::vector<std::string>{"受信エラー: peer list is gone"});
    std::this_thread::sleep_for(1100ms);
    // A failed report still counts as reported: the first is not told again.
    send_datagram(port_, announcement_for(1));
    send_datagram(port_, announcement_for(3));
    ASSERT_TRUE(recorder.wait_for_port(3));
    // Ports 1, 2, 4321 and 3; the second announcement of port 1 led to no call.
    EXPECT_EQ(recorder.count(), 4u);
    // Printed once the report has failed.
    ASSERT_TRUE(wait_for([&] { return lines_starting(console_, "受信エラー: ").size() == 2; }));
    // The one held back is the thrown 42 from port 2.
    EXPECT_EQ(lines_starting(console_, "受信エラー: "),
              (std::vector<std::string>{"受信エラー: peer list is gone",
                                        "受信エラー: still gone (ほか1回)"}));
}

TEST_F(Listener, PortTakenWithoutAddressReuseEndsTheThread) {
    Socket holder = Socket::udp();
    holder.bind({"0.0.0.0", port_});
    PeerRecorder recorder;
    // Started directly and not through start_search(), whose wait would find the holder's socket
    // on the port and take it for the listener.
    discovery_->start_listen(recorder.callback());
    ASSERT_TRUE(
        wait_for([&] { return !lines_starting(console_, "Listen setup error: ").empty(); }));
    EXPECT_EQ(lines_starting(console_, "Listen setup error: ").front(),
              "Listen setup error: [Errno 98] Address already in use");
    // The thread has to end by itself here, as nothing calls stop_listen().
    EXPECT_TRUE(threads_settle_at(0));
    EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(Listener, StopEndsTheSearchPromptlyAndSilently) {
    PeerRecorder recorder;
    start_search(recorder);
    ASSERT_TRUE(threads_settle_at(1));
    discovery_->stop_listen();
    // Checked before the port, because the search may hold its socket until its thread ends.
    EXPECT_TRUE(threads_settle_at(0, 1500ms));
    EXPECT_FALSE(udp_port_bound(port_)) << "the port stays taken after the search";
    // The stop must not show up as a receive error.
    EXPECT_TRUE(console_.lines().empty());
}

TEST_F(Listener, StoppingTheSearchLeavesTheAnnouncerRunning) {
    PeerRecorder recorder;
    start_search(recorder);
    discovery_->start_broadcast(9999, {});
    ASSERT_TRUE(recorder.wait_for_port(9999));
    // One thread for each side; after stop_listen() the announcer's has to be the one left.
    ASSERT_TRUE(threads_settle_at(2));
    discovery_->stop_listen();
    EXPECT_TRUE(threads_settle_at(1));
    discovery_->stop_broadcast();
    EXPECT_TRUE(threads_settle_at(0));
}

// ---- Both sides under stress ----

TEST_F(Listener, StopsAndRestartsDuringWaitsNeverTouchAReleasedSocket) {
    // The fixed seed repeats the delays from run to run, though the threads' own timing still
    // varies.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    PeerRecorder recorder;
    for (int i = 0; i < 200; ++i) {
        discovery_->start_broadcast(i + 1, {"203.0.113.1", i});
        discovery_->start_listen(recorder.callback());
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        // Two of the three cases leave one side running, so the next round's start has to replace
        // a live thread, while the first case starts again from nothing.
        switch (i % 3) {
            case 0:
                discovery_->stop();
                break;
            case 1:
                discovery_->stop_listen();
                break;
            default:
                discovery_->stop_broadcast();
        }
    }
    discovery_->stop();
    EXPECT_TRUE(threads_settle_at(0, 5s));
    // The message is evaluated only when the check fails, so front() isn't called on an empty
    // list.
    EXPECT_TRUE(console_.lines().empty()) << console_.lines().front();
}

TEST_F(DiscoveryTest, DestroyingTheObjectWhileItsThreadsRunIsSafe) {
    const std::uint16_t port = free_udp_port();
    PeerRecorder recorder;
    auto discovery = std::make_unique<LocalNetworkDiscovery>(port, "127.0.0.1");
    discovery->start_listen(recorder.callback());
    // An announcement sent before the listener is bound is lost, and the
    // next comes only one interval later.
    wait_until_listening(port);
    discovery->start_broadcast(9999, {});
    ASSERT_TRUE(recorder.wait_for_port(9999));
    discovery.reset();
    EXPECT_TRUE(threads_settle_at(0));

    // Stopping what never ran, or twice, does nothing.
    LocalNetworkDiscovery idle(port, "127.0.0.1");
    idle.stop();
    idle.stop_listen();
    idle.stop();
    // One report from the destroyed object, and none after it.
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_TRUE(console_.lines().empty());
}

TEST_F(DiscoveryTest, DestroyingTheObjectDuringACallbackNeitherWaitsNorReportsMore) {
    const std::uint16_t port = free_udp_port();
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        int calls = 0;
    };
    // Shared with the callback, which is still running on the listener's thread when the discovery
    // object is destroyed.
    auto gate = std::make_shared<Gate>();
    auto discovery = std::make_unique<LocalNetworkDiscovery>(port, "127.0.0.1");
    discovery->start_listen(
        [gate](const std::string&, int, std::optional<std::string>, std::optional<int>) {
            std::unique_lock lock(gate->mutex);
            ++gate->calls;
            gate->entered = true;
            gate->changed.notify_all();
            // Waiting gives up the mutex, so the test can look at the gate while the listener's
            // thread is held inside the callback.
            gate->changed.wait(lock, [&] { return gate->open; });
        });
    wait_until_listening(port);
    send_datagram(port, announcement_for(1));
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->entered; }));
    }
    // The window may close while a report is on its way to it.
    discovery.reset();
    // Getting here already shows that the destructor didn't wait for the callback, since the gate
    // opens further down; otherwise the test would hang. This second peer must go unreported.
    send_datagram(port, announcement_for(2));
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    // Once the thread has ended no further call can come, so the count read below is final.
    EXPECT_TRUE(threads_settle_at(0));
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->calls, 1);
}

}  // namespace
}  // namespace zok::test
