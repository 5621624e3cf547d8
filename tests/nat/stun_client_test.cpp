#include "nat/stun_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/failure.h"
#include "nat/stun_messages.h"
#include "nat/udp_peer.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

#ifndef _WIN32
// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// gets the test's own environment.
extern char** environ;
#endif

namespace zok {
namespace {

using namespace std::chrono_literals;
using test::address_value;
using test::joined;
using test::stun_attribute;
using test::stun_header;

// Twelve different bytes, so that a shifted or swapped byte shows up in a comparison.
constexpr StunClient::TransactionId ID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::uint16_t MAPPED = 0x0001;
constexpr std::uint16_t XOR_MAPPED = 0x0020;
constexpr std::uint16_t SOFTWARE = 0x8022;

// The length field is 0 because no attributes follow, and the cookie 0x2112A442 goes out high byte
// first.
TEST(StunCodec, BindingRequestIsTwentyBytesOfTypeLengthCookieAndId) {
    const Bytes expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                         3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    EXPECT_EQ(StunClient::create_binding_request(ID), expected);
}

struct ParseCase {
    std::string name;
    Bytes response;
    std::optional<MappedAddress> expected;
};

std::vector<ParseCase> parse_cases() {
    const Bytes success = stun_header(StunClient::BINDING_RESPONSE, ID);
    const Bytes xor_loopback = stun_attribute(XOR_MAPPED, address_value({127, 0, 0, 1}, 80, true));
    const Bytes mapped_other = stun_attribute(MAPPED, address_value({10, 1, 2, 3}, 4000, false));
    const MappedAddress loopback{"127.0.0.1", 80};
    const MappedAddress other{"10.1.2.3", 4000};
    StunClient::TransactionId other_id = ID;
    // Turns the last byte from 12 into 13, so a comparison that stops before the twelfth byte
    // would accept the wrong ID.
    other_id[11] ^= 1;
    Bytes xor_long = address_value({127, 0, 0, 1}, 80, true);
    // The value is now 8 + 3 = 11 bytes long. Its attribute is added without padding, so the
    // response ends right behind it, and a walk that insists on the padded 12 bytes would reject a
    // good address.
    xor_long.insert(xor_long.end(), {0xAA, 0xBB, 0xCC});
    Bytes cut_value = stun_attribute(XOR_MAPPED, address_value({127, 0, 0, 1}, 80, true));
    // The length field still says 8 while 6 bytes are left, so the parser has to compare the
    // length with what remains before it reads the address.
    cut_value.resize(cut_value.size() - 2);
    // The first usable address wins, whichever of the two types carries it. An attribute too short
    // for an address is stepped over, while one that runs past the end gives no result. Type and
    // transaction ID of the header must match; its cookie and length are not looked at. Port 0 is
    // a valid result at this level and is turned down later, by the lookup.
    return {
        {"xor mapped 127.0.0.1:80", joined({success, xor_loopback}), loopback},
        {"mapped before xor mapped wins", joined({success, mapped_other, xor_loopback}), other},
        {"xor mapped before mapped wins", joined({success, xor_loopback, mapped_other}), loopback},
        // A walk that forgets the alignment lands in the 0xFF fill and stops.
        {"five-byte value takes twelve bytes",
         joined({success, stun_attribute(SOFTWARE, Bytes(5, 'z'), true, 0xFF), xor_loopback}),
         loopback},
        {"short mapped skipped",
         joined({success, stun_attribute(MAPPED, Bytes(6, 0x7F), true, 0xFF), xor_loopback}),
         loopback},
        {"short xor mapped skipped",
         joined({success, stun_attribute(XOR_MAPPED, Bytes(4, 0x7F)), mapped_other}), other},
        {"last attribute flush with the end",
         joined({success, stun_attribute(SOFTWARE, Bytes(3, 'z')),
                 stun_attribute(XOR_MAPPED, xor_long, false)}),
         loopback},
        {"value runs past the end", joined({success, cut_value}), std::nullopt},
        {"attribute header cut short", joined({success, Bytes{0x00, 0x20}}), std::nullopt},
        {"only other attributes", joined({success, stun_attribute(SOFTWARE, Bytes(8, 'z'))}),
         std::nullopt},
        {"header only", success, std::nullopt},
        {"nineteen bytes", Bytes(success.begin(), success.end() - 1), std::nullopt},
        {"error response", joined({stun_header(0x0111, ID), xor_loopback}), std::nullopt},
        {"request type", joined({stun_header(StunClient::BINDING_REQUEST, ID), xor_loopback}),
         std::nullopt},
        {"other transaction",
         joined({stun_header(StunClient::BINDING_RESPONSE, other_id), xor_loopback}), std::nullopt},
        {"cookie and length fields ignored",
         joined({stun_header(StunClient::BINDING_RESPONSE, ID, 0xFFFF, 0), xor_loopback}),
         loopback},
        {"family byte ignored",
         joined({success, stun_attribute(MAPPED, address_value({10, 1, 2, 3}, 4000, false, 2))}),
         other},
        {"port 0 decodes",
         joined({success, stun_attribute(XOR_MAPPED, address_value({203, 0, 113, 9}, 0, true))}),
         MappedAddress{"203.0.113.9", 0}},
        {"high address bytes",
         joined(
             {success, stun_attribute(XOR_MAPPED, address_value({255, 254, 128, 1}, 65535, true))}),
         MappedAddress{"255.254.128.1", 65535}},
    };
}

TEST(StunCodec, ParseBindingResponse) {
    for (const auto& c : parse_cases()) {
        // Names the case in a failure message, since all cases fail on the same line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StunClient::parse_binding_response(c.response, ID), c.expected);
    }
}

TEST(StunCodec, DefaultServersAreThreeOn19302ThenOneOn3478) {
    const auto& servers = StunClient::STUN_SERVERS;
    // Has to end the test on a mismatch, because the lines below index up to servers[3].
    ASSERT_EQ(servers.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(servers[i].port, 19302);
    EXPECT_EQ(servers[3].port, 3478);
}

// A stand-in server: every request gets what `reply` makes of it.
test::UdpPeer stun_peer(std::function<Bytes(const Datagram&)> reply) {
    // The function is captured by copy: the peer's thread calls it after this parameter is gone.
    return test::UdpPeer(
        [reply](const Datagram& request) { return std::vector<Bytes>{reply(request)}; });
}

Bytes good_answer(const Datagram& request) {
    return test::success_for(request.data, request.source);
}

// The last twelve bytes of a request are its transaction ID, which changes from one request to the
// next, so only the first eight are compared with fixed values. A failed ASSERT leaves this
// helper, not the test that called it.
void expect_one_request_from(const test::UdpPeer& server, std::uint16_t local_port) {
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    const Bytes& request = received[0].data;
    ASSERT_EQ(request.size(), 20u);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 8),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    // A mapping belongs to one local port, so the request must leave from the port that was asked
    // about.
    EXPECT_EQ(received[0].source.port, local_port);
}

// A reply that comes from the right server with the right transaction ID but holds no address the
// lookup can use.
struct UselessAnswer {
    std::string name;
    std::function<Bytes(const Datagram&)> reply;
};

TEST(StunExchange, UselessAnswerMovesQuietlyToTheNextServer) {
    const std::vector<UselessAnswer> answers = {
        {"error response",
         [](const Datagram& request) {
             Bytes answer = good_answer(request);
             // Makes the type 0x0111, an error response. The ID and the address attribute stay
             // valid, so the type alone has to rule the answer out.
             answer[1] = 0x11;
             return answer;
         }},
        {"port 0",
         [](const Datagram& request) {
             // The parser accepts this one, so the refusal of port 0 has to come from the lookup
             // itself.
             return test::success_for(request.data, {request.source.ip, 0});
         }},
        {"no address attribute",
         [](const Datagram& request) {
             return joined(
                 {stun_header(StunClient::BINDING_RESPONSE, test::transaction_of(request.data)),
                  stun_attribute(SOFTWARE, Bytes(4, 'z'))});
         }},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.name);
        auto first = stun_peer(answer.reply);
        auto second = stun_peer(good_answer);
        test::ConsoleCapture console;
        const std::uint16_t local_port = test::free_udp_port();
        // The second server is given by name, so moving on to it also covers resolving localhost.
        const auto mapped = StunClient::get_external_address(
            local_port, {{"127.0.0.1", first.port()}, {"localhost", second.port()}});
        EXPECT_EQ(mapped, (MappedAddress{"127.0.0.1", local_port}));
        EXPECT_TRUE(console.lines().empty());
        expect_one_request_from(first, local_port);
        expect_one_request_from(second, local_port);
        // With an ID of its own for each server, a late answer from the first cannot pass for one
        // from the second.
        EXPECT_NE(test::transaction_of(first.received()[0].data),
                  test::transaction_of(second.received()[0].data));
    }
}

// The one request sets off five datagrams: two from another socket, then from the server one with
// a foreign ID, one that is not STUN, and the real answer. The lookup must keep waiting through
// the first four.
TEST(StunExchange, DatagramsThatAreNotTheServersAnswerArePassedOver) {
    // Declared before the server, whose thread uses it by reference: destruction runs in reverse
    // order, so that thread has been joined by the time this socket goes.
    Socket stranger = Socket::udp();
    stranger.bind({"127.0.0.1", 0});
    test::UdpPeer server([&stranger](const Datagram& request) {
        // Ahead of the server's answer: a peer's punch, and a well-formed
        // answer to this very request from another address.
        const std::uint16_t client = request.source.port;
        stranger.send_to(test::bytes_of("ZOK_PUNCH"), "127.0.0.1", client);
        stranger.send_to(test::success_for(request.data, {"6.6.6.6", 666}), "127.0.0.1", client);
        Bytes other_transaction = good_answer(request);
        // Byte 19 is the last one of the ID, which fills bytes 8 to 19.
        other_transaction[19] ^= 1;
        return std::vector<Bytes>{other_transaction, test::bytes_of("hello"), good_answer(request)};
    });
    test::ConsoleCapture console;
    const std::uint16_t local_port = test::free_udp_port();
    const auto mapped =
        StunClient::get_external_address(local_port, {{"127.0.0.1", server.port()}});
    EXPECT_EQ(mapped, (MappedAddress{"127.0.0.1", local_port}));
    EXPECT_TRUE(console.lines().empty());
    expect_one_request_from(server, local_port);
}

TEST(StunExchange, UnresolvableServerIsReportedAndSkipped) {
    auto server = stun_peer(good_answer);
    test::ConsoleCapture console;
    const std::uint16_t local_port = test::free_udp_port();
    const auto mapped = StunClient::get_external_address(
        local_port, {{"no such host", 3478}, {"127.0.0.1", server.port()}});
    EXPECT_EQ(mapped, (MappedAddress{"127.0.0.1", local_port}));
    const auto lines = console.lines();
    // Ends the test on an empty list, where lines[0] would not exist. Only the start of the line
    // is compared, as the rest is the text of the resolver's error.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("STUN error with no such host: ")) << lines[0];
}

// The holder keeps the port throughout, so each server in turn fails before a request is sent,
// with one line apiece in list order.
TEST(StunExchange, TakenPortFailsAtEveryServer) {
    auto server = stun_peer(good_answer);
    Socket holder = Socket::udp();
    // Bound on all addresses, so the port clashes whichever local address the client binds.
    holder.bind({"0.0.0.0", 0});
    test::ConsoleCapture console;
    std::vector<StunServer> servers;
    std::vector<std::string> expected;
    for (const std::string host : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "localhost"}) {
        servers.push_back({host, server.port()});
        expected.push_back("STUN error with " + host + ": [Errno 98] Address already in use");
    }
    EXPECT_EQ(StunClient::get_external_address(holder.local_endpoint().port, servers),
              std::nullopt);
    EXPECT_EQ(console.lines(), expected);
    EXPECT_TRUE(server.received().empty());
}

// A cancelled lookup returns no mapping, prints nothing and does not go on to the second server.
// Both peers stay silent, so nothing but the stop can end the wait early.
TEST(StunExchange, StopRequestEndsTheLookupAndFreesThePort) {
    struct Case {
        std::string name;
        bool before;  // requested before the lookup begins, or while it waits
    };
    for (const Case& c : {Case{"while waiting", false}, Case{"before", true}}) {
        SCOPED_TRACE(c.name);
        test::UdpPeer first;
        test::UdpPeer second;
        test::ConsoleCapture console;
        const std::uint16_t local_port = test::free_udp_port();
        Cancellation stop;
        if (c.before) stop.cancel();
        // Starts out with a value, so the nullopt expected below must have been written by the
        // lookup.
        std::optional<MappedAddress> mapped{MappedAddress{"untouched", 1}};
        std::thread lookup([&] {
            mapped = StunClient::get_external_address(
                local_port, {{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}}, &stop);
        });
        // A recorded request shows that the lookup has opened its port and sent from it, so the
        // cancel that follows really meets a lookup under way.
        if (!c.before) {
            ASSERT_TRUE(test::wait_for([&] { return !first.received().empty(); }));
            stop.cancel();
            // Let go of by the time the request returns, while the lookup
            // may still be on its way out.
            Socket again = Socket::udp();
            EXPECT_NO_THROW(again.bind({"0.0.0.0", local_port}));
        }
        // The thread writes mapped, so it may be read only after the join.
        lookup.join();
        EXPECT_EQ(mapped, std::nullopt);
        // A stop made beforehand must keep even the first request from going out.
        EXPECT_EQ(first.received().size(), c.before ? 0u : 1u);
        EXPECT_TRUE(second.received().empty());
        EXPECT_TRUE(console.lines().empty());
    }
}

#ifndef _WIN32
// coturn's turnserver, run as a child in STUN-only mode on 127.0.0.1: a real
// implementation to check the client against.
class TurnServer {
  public:
    TurnServer(std::uint16_t port, const std::filesystem::path& folder) {
        const std::string port_text = std::to_string(port);
        std::vector<std::string> arguments = {
            "turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=" + port_text,
            "--stun-only", "--no-cli", "--no-tcp", "--no-tls", "--no-dtls", "--no-rfc5780",
            // Keeps its files out of the system's folders.
            "--log-file=" + (folder / "turn.log").string(), "--simple-log",
            "--pidfile=" + (folder / "turn.pid").string(),
            "--userdb=" + (folder / "turndb").string()};
        // These pointers reach into the strings of arguments, which must stay alive and unchanged
        // until the spawn. The null pointer marks the end of the list.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's output to /dev/null to keep it out of the test's own.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The error number is the return value here, not errno, and the program is looked up
        // through PATH.
        spawn_error_ = posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // A failed spawn leaves pid_ unspecified, and the destructor must not signal whatever
        // process that number names.
        if (spawn_error_ != 0) pid_ = -1;
    }

    // Asks with SIGTERM and allows five seconds before SIGKILL. The blocking waitpid after that
    // collects the child, so no zombie is left. There is nothing to do if the spawn failed or the
    // child was already reaped.
    ~TurnServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!test::wait_for([this] { return reaped(); }, 5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // A copy would signal and reap the same child a second time.
    TurnServer(const TurnServer&) = delete;
    TurnServer& operator=(const TurnServer&) = delete;

    int spawn_error() const { return spawn_error_; }

    // True once the child has ended (and been reaped).
    bool reaped() {
        // WNOHANG makes this a poll: waitpid returns 0 while the child runs. Once reaped, its
        // number may go to another process, so pid_ is cleared and never signalled again.
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }

  private:
    pid_t pid_ = -1;
    int spawn_error_ = 0;
};

// One probe with a wait of 100 ms. A receive that fails counts as "not yet", which lets the caller
// poll while the server starts. Each call opens a new socket, so a late reply to an earlier probe
// does not reach it.
bool answers_binding_requests(std::uint16_t port) {
    Socket probe = Socket::udp();
    probe.bind({"127.0.0.1", 0});
    probe.set_timeout(100ms);
    probe.send_to(StunClient::create_binding_request(ID), "127.0.0.1", port);
    try {
        return StunClient::parse_binding_response(probe.receive_from(1024).data, ID).has_value();
    } catch (const Failure&) {
        return false;
    }
}

TEST(StunExchange, RealStunServerReportsTheLoopbackMapping) {
    test::TempFolder folder;
    const std::uint16_t server_port = test::free_udp_port();
    TurnServer server(server_port, folder.path());
    // Only a missing program skips the test; another spawn error fails it below.
    if (server.spawn_error() == ENOENT) {
        GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    }
    ASSERT_EQ(server.spawn_error(), 0) << std::strerror(server.spawn_error());
    // Waits for either outcome, so a child that dies at the start does not cost the full 15
    // seconds. The next check tells the two apart.
    ASSERT_TRUE(test::wait_for(
        [&] { return server.reaped() || answers_binding_requests(server_port); }, 15s));
    ASSERT_FALSE(server.reaped()) << "turnserver ended early; see " << folder.path() / "turn.log";

    test::ConsoleCapture console;
    const std::uint16_t local_port = test::free_udp_port();
    const auto mapped = StunClient::get_external_address(local_port, {{"localhost", server_port}});
    EXPECT_EQ(mapped, (MappedAddress{"127.0.0.1", local_port}));
    EXPECT_TRUE(console.lines().empty());
}
#else
// Keeps the test's name on Windows, where it is then listed as skipped.
TEST(StunExchange, RealStunServerReportsTheLoopbackMapping) {
    GTEST_SKIP() << "coturn's turnserver is a POSIX program";
}
#endif

}  // namespace
}  // namespace zok
