/*
 * Checks the client's protocol against a scripted server that plays back one prepared answer per
 * connection and records the requests and the ports they came from. The tests go from the
 * request's exact bytes and local port, through listings and error responses, to files that arrive
 * damaged or whole. Downloads are tried both in memory and to a destination, and the folder is
 * inspected afterwards, since a failed download must leave it as it was. Expected tokens and
 * containers rest on SECRET_TOKEN, which stands for the password "secret".
 */
#include "client/p2p_client.h"

#include <array>
#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "client/scripted_server.h"
#include "client/test_data.h"
#include "protocol/frame.h"
#include "support/failure_of.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

using test::respond;
using test::respond_then_raw;
using test::respond_with_payload;
using test::ScriptedServer;
using ::testing::ElementsAre;

// SHA-256 of "secret", written out rather than computed by the code under test.
constexpr const char* SECRET_TOKEN =
    "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";

// Every request below gets a client of its own, as in the client tab, unless
// the test is about one client making several.

const std::string SUCCESS_LINE = "[P2P] 接続成功 (リトライ 1回目)";
const std::string EMPTY_LISTING = R"({"status": "success", "files": []})";

// The header on its own lets a test announce one length and then send fewer bytes.
Bytes frame_header(std::uint32_t length) {
    const auto header = encode_frame_header(length);
    return Bytes(header.begin(), header.end());
}

Bytes concat(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(P2PClientLocalPort, DrawnFromItsRangeUnlessGiven) {
    std::set<std::uint16_t> drawn;
    for (int i = 0; i < 200; ++i) {
        const P2PClient client("127.0.0.1", 9999, "", false);
        EXPECT_GE(client.local_port(), 10000);
        EXPECT_LE(client.local_port(), 60000);
        // With 200 draws from 50001 ports there are 19900 pairs, so about 0.4 equal pairs are to
        // be expected. Ten or more repeats would mean that the draw is not spread over the range.
        drawn.insert(client.local_port());
    }
    // Equal draws happen, but not often.
    EXPECT_GT(drawn.size(), 190u);
    EXPECT_EQ(P2PClient("127.0.0.1", 9999, "", false, 12345).local_port(), 12345);
}

// The expected text is compared byte for byte, so the order of the keys, the spaces and the
// escapes are all part of the protocol being checked.
struct RequestCase {
    const char* name;
    std::string password;
    bool use_password;
    bool download;
    std::string expected;
};

// Lets googletest show a failing case by its name instead of by the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class P2PClientRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(P2PClientRequest, IsSentAsExactBytesFromTheLocalPort) {
    const RequestCase& c = GetParam();
    // An error response suits both commands: each ends after its one request, with no file frame
    // to script for the download.
    ScriptedServer server(respond(R"({"status": "error", "message": "No"})"));
    test::ConsoleCapture console;
    P2PClient client("127.0.0.1", server.port(), c.password, c.use_password,
                     test::free_tcp_and_udp_port());
    const Failure failure = test::failure_of([&] {
        if (c.download) {
            // The compiler turns these escapes into the characters themselves. In the raw string
            // of the expected request they stay as written, so the test shows that the client
            // sends non-ASCII names as ASCII escapes.
            client.download_file("docs/\u30d5\u30a1\u30a4\u30eb.txt");
        } else {
            client.get_file_list();
        }
    });
    EXPECT_EQ(failure.text(), "No");
    EXPECT_THAT(server.requests(), ElementsAre(c.expected));
    // The server sees the client's own local port as the source of the TCP connection. The punch
    // below must come from the same port, as the two together are what opens the path.
    EXPECT_THAT(server.peer_ports(), ElementsAre(client.local_port()));
    // The connection made alongside the first punch ended the burst.
    ASSERT_TRUE(test::wait_for([&] { return !server.host().punch_sources().empty(); }));
    EXPECT_THAT(server.host().punch_sources(), ElementsAre(client.local_port()));
    EXPECT_THAT(console.lines(), ElementsAre(SUCCESS_LINE));
}

// The rows separate three states of "auth": left out when the option is off, even with a password
// set; null when the option is on with an empty password; and the token otherwise. In a download
// it comes after the filename.
INSTANTIATE_TEST_SUITE_P(
    Cases, P2PClientRequest,
    ::testing::Values(
        RequestCase{"ListWithoutOption", "secret", false, false, R"({"command": "list"})"},
        RequestCase{"ListWithToken", "secret", true, false,
                    std::string(R"({"command": "list", "auth": ")") + SECRET_TOKEN + "\"}"},
        RequestCase{"EmptyPasswordSendsNull", "", true, false,
                    R"({"command": "list", "auth": null})"},
        RequestCase{"DownloadWithTokenLast", "secret", true, true,
                    std::string(R"({"command": "download", "filename": )"
                                R"("docs/\u30d5\u30a1\u30a4\u30eb.txt", "auth": ")") +
                        SECRET_TOKEN + "\"}"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// As through a tunnel that forwards TCP only: the punches go unanswered, and
// the listing still comes after the first one, with no failure line.
TEST(P2PClientBurst, UnansweredPunchesDoNotHoldUpTheConnection) {
    ScriptedServer server(respond(EMPTY_LISTING), test::Punches::unanswered);
    test::ConsoleCapture console;
    P2PClient client("127.0.0.1", server.port(), "", false, test::free_tcp_and_udp_port());
    EXPECT_EQ(client.get_file_list(), Json::array());
    EXPECT_THAT(server.peer_ports(), ElementsAre(client.local_port()));
    // The host records punches on a thread of its own, so the listing can be back before the punch
    // is in the list.
    ASSERT_TRUE(test::wait_for([&] { return !server.host().punch_sources().empty(); }));
    // An unanswered punch call alone would have sent about fifteen.
    EXPECT_THAT(server.host().punch_sources(), ElementsAre(client.local_port()));
    EXPECT_THAT(console.lines(), ElementsAre(SUCCESS_LINE));
}

// Holds the connection without another byte until the client leaves.
void wait_for_the_client_to_leave(Socket& connection) {
    // receive_some gives 0 once the client has closed its end, which keeps this side from closing
    // first.
    std::array<std::uint8_t, 64> ignored{};
    while (connection.receive_some(ignored) > 0) {
    }
}

// The client closes each connection first, so its port is in TIME_WAIT when
// the next request binds it again.
TEST(P2PClientRequests, OneClientMakesThemOneAfterAnotherFromItsPort) {
    ScriptedServer server([](Socket& connection) {
        test::send_text(connection, EMPTY_LISTING);
        wait_for_the_client_to_leave(connection);
    });
    test::ConsoleCapture console;
    P2PClient client("127.0.0.1", server.port(), "", false, test::free_tcp_and_udp_port());
    EXPECT_EQ(client.get_file_list(), Json::array());
    EXPECT_EQ(client.get_file_list(), Json::array());
    // The same port twice: a client that was given a port does not change it between requests,
    // even though the first connection has only just closed.
    EXPECT_THAT(server.peer_ports(), ElementsAre(client.local_port(), client.local_port()));
    EXPECT_THAT(console.lines(), ElementsAre(SUCCESS_LINE, SUCCESS_LINE));
}

// What holds the port a client drew, and how.
struct PortHolder {
    const char* name;
    // The holding socket, or nothing when the port was not free to hold.
    std::function<std::optional<Socket>(std::uint16_t port, std::uint16_t server_port)> hold;
};

void PrintTo(const PortHolder& holder, std::ostream* out) { *out << holder.name; }

// Takes the socket over and hands it back only if the port was free. Otherwise the socket is
// closed on return, and the caller tries another port.
std::optional<Socket> bound(Socket socket, std::uint16_t port) {
    if (!socket.try_bind({"0.0.0.0", port})) return std::nullopt;
    return socket;
}

class P2PClientDrawnPort : public ::testing::TestWithParam<PortHolder> {};

TEST_P(P2PClientDrawnPort, HeldElsewhereIsDrawnAgain) {
    ScriptedServer server(respond(EMPTY_LISTING));
    std::optional<P2PClient> client;
    std::optional<Socket> holder;
    // The drawn port may happen to be in use already, and then the case cannot be set up. A new
    // client draws another port, up to 20 times.
    for (int draw = 0; draw < 20 && !holder; ++draw) {
        // No local port is given, which is what allows the client to draw again later. A port
        // given by the caller would be kept and every attempt would fail.
        client.emplace("127.0.0.1", server.port(), "", false);
        holder = GetParam().hold(client->local_port(), server.port());
    }
    ASSERT_TRUE(holder);
    // Read before the request, since the request itself changes local_port().
    const std::uint16_t held = client->local_port();
    test::ConsoleCapture console;
    EXPECT_EQ(client->get_file_list(), Json::array());
    EXPECT_NE(client->local_port(), held);
    // Looks at the last peer only, because the holder that connects to the same server has put its
    // own port in the list before.
    EXPECT_EQ(server.peer_ports().back(), client->local_port());
    // Drawing again is not a failed attempt: the log shows one success on the first try and no
    // failure line.
    EXPECT_THAT(console.lines(), ElementsAre(SUCCESS_LINE));
}

INSTANTIATE_TEST_SUITE_P(
    Holders, P2PClientDrawnPort,
    ::testing::Values(
        PortHolder{"BoundTcpSocket",
                   [](std::uint16_t port, std::uint16_t) { return bound(Socket::tcp(), port); }},
        PortHolder{"BoundUdpSocket",
                   [](std::uint16_t port, std::uint16_t) { return bound(Socket::udp(), port); }},
        // Binding it succeeds, as both sides allow address reuse, but the
        // same connection cannot be made twice.
        PortHolder{"ConnectionToTheSameServer",
                   [](std::uint16_t port, std::uint16_t server_port) -> std::optional<Socket> {
                       Socket socket = Socket::tcp();
                       // Needed on the holder too, as address reuse takes effect only when both
                       // sockets ask for it. Without it the client would already fail at the bind,
                       // and the case would repeat the first one.
                       socket.set_reuse_address();
                       std::optional<Socket> holder = bound(std::move(socket), port);
                       if (!holder) return holder;
                       holder->connect("127.0.0.1", server_port);
                       test::send_text(*holder, R"({"command": "list"})");
                       // Waiting for the answer makes sure that the server has taken this
                       // connection before the client's, so that the client's port is the last one
                       // recorded.
                       EXPECT_TRUE(receive_data(*holder));
                       return holder;
                   }}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(P2PClientListing, ReturnsTheEntriesOrAnEmptyArray) {
    {
        ScriptedServer server(
            respond(R"({"status": "success", "files": [{"name": "a.txt", "size": 3}, )"
                    R"({"name": "sub/b", "size": 0}]})"));
        const Json files =
            P2PClient("127.0.0.1", server.port(), "", false, test::free_tcp_and_udp_port())
                .get_file_list();
        EXPECT_EQ(files,
                  Json::parse(R"([{"name": "a.txt", "size": 3}, {"name": "sub/b", "size": 0}])"));
    }
    {
        // A success without "files" counts as an empty listing, not as an error.
        ScriptedServer server(respond(R"({"status": "success"})"));
        EXPECT_EQ(P2PClient("127.0.0.1", server.port(), "", false, test::free_tcp_and_udp_port())
                      .get_file_list(),
                  Json::array());
    }
}

struct ErrorCase {
    const char* name;
    std::string response;
    std::string text;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class P2PClientErrorResponse : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(P2PClientErrorResponse, ThrowsExceptionWithTheMessage) {
    const ErrorCase& c = GetParam();
    ScriptedServer server(respond(c.response));
    test::TempFolder folder;
    folder.write("existing.bin", "old");
    const auto client = [&] {
        return P2PClient("127.0.0.1", server.port(), "", false, test::free_tcp_and_udp_port());
    };
    // All three calls are made before the first check, each with a client and a connection of its
    // own. The same answer has to give the same failure whether a listing or a file was asked for.
    const std::vector<Failure> failures{
        test::failure_of([&] { client().get_file_list(); }),
        test::failure_of([&] { client().download_file("a.txt"); }),
        test::failure_of([&] {
            client().download_file_to("a.txt", test::destination_in(folder.path(), "existing.bin"));
        }),
    };
    for (const Failure& failure : failures) {
        EXPECT_EQ(failure.kind(), "Exception");
        EXPECT_EQ(failure.text(), c.text);
    }
    EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre("existing.bin"));
    // An error response comes before any file data, so a file already at the destination must
    // survive it unchanged.
    EXPECT_EQ(test::read_file(folder.path() / "existing.bin"), "old");
}

// Only the status "success" counts as one. A missing status, or a response that is not an object,
// is treated as an error, with the message as its text if there is one and "Unknown error" if not.
INSTANTIATE_TEST_SUITE_P(
    Cases, P2PClientErrorResponse,
    ::testing::Values(ErrorCase{"NoMessage", R"({"status": "error"})", "Unknown error"},
                      ErrorCase{"Unauthorized", R"({"status": "error", "message": "Unauthorized"})",
                                "Unauthorized"},
                      ErrorCase{"MessageFirst", R"({"message": "IP Blocked", "status": "error"})",
                                "IP Blocked"},
                      ErrorCase{"NoStatus", R"({"message": "odd"})", "odd"},
                      ErrorCase{"NotAnObject", R"(["status", "success"])", "Unknown error"}),
    [](const auto& tested) { return std::string(tested.param.name); });

struct BrokenCase {
    const char* name;
    // A function rather than a finished answer, so that containers are sealed when the test runs
    // and not while the table of cases is being built.
    std::function<test::Answer()> answer;
    bool use_password;
    std::string kind;
};

// Changes a single bit, the least damage possible. An offset beyond the end throws instead of
// leaving the data intact, which would let a case test nothing.
Bytes flipped(Bytes data, std::size_t at) {
    data.at(at) ^= 0x01;
    return data;
}

// The container is 48 bytes of header followed by 1000 of ciphertext, 1048 in all. The salt starts
// at 0, the nonce at 16, the tag at 32 and the ciphertext at 48, so the cases below flip the first
// byte of each part and, at 1047, the last byte.
Bytes sealed_file() { return Crypto::encrypt(test::pattern_bytes(1000), SECRET_TOKEN); }

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class P2PClientBrokenDownload : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(P2PClientBrokenDownload, FailsAndLeavesNoFile) {
    const BrokenCase& c = GetParam();
    ScriptedServer server(c.answer());
    test::TempFolder folder;
    folder.write("existing.bin", "old");
    const auto client = [&] {
        return P2PClient("127.0.0.1", server.port(), "secret", c.use_password,
                         test::free_tcp_and_udp_port(), PayloadMode::strong);
    };

    // The same broken answer is fetched three ways: into memory, over an existing file and to a
    // new name. The kind of failure must not depend on the way.
    EXPECT_EQ(test::failure_of([&] { client().download_file("a.txt"); }).kind(), c.kind);
    EXPECT_EQ(test::failure_of([&] {
                  client().download_file_to("a.txt",
                                            test::destination_in(folder.path(), "existing.bin"));
              }).kind(),
              c.kind);
    EXPECT_EQ(test::failure_of([&] {
                  client().download_file_to("a.txt",
                                            test::destination_in(folder.path(), "new.bin"));
              }).kind(),
              c.kind);
    // One check covers two rules: new.bin was never left behind, and no partial file remains from
    // any of the attempts.
    EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre("existing.bin"));
    EXPECT_EQ(test::read_file(folder.path() / "existing.bin"), "old");
}

// The size is that of the sealed container, 1000 bytes and its header of 48.
const std::string SUCCESS = R"({"status": "success", "size": 1048})";

// The expected kinds follow one line: a frame that ends early is a ConnectionError, while a
// complete frame that does not decrypt is an InvalidTag. Cases that expect InvalidTag therefore
// send a full frame and turn the password on.
INSTANTIATE_TEST_SUITE_P(
    Cases, P2PClientBrokenDownload,
    ::testing::Values(
        BrokenCase{"NoResponse", [] { return [](Socket&) {}; }, false, "ConnectionError"},
        BrokenCase{"ResponseNotJson", [] { return respond("not json"); }, false, "JSONDecodeError"},
        BrokenCase{"ClosedBeforeTheFileFrame", [] { return respond(SUCCESS); }, false,
                   "ConnectionError"},
        BrokenCase{"FrameLengthCutShort",
                   [] {
                       // Two bytes and then the end of the connection, so the frame's length
                       // itself never becomes complete.
                       return respond_then_raw(SUCCESS, {0, 0});
                   },
                   false, "ConnectionError"},
        BrokenCase{"PlainPayloadTruncated",
                   [] {
                       // The frame announces 1000 bytes and the connection ends after 500. Without
                       // encryption there is no tag to reveal the loss, so the count of bytes has
                       // to.
                       return respond_then_raw(
                           SUCCESS, concat(frame_header(1000), test::pattern_bytes(500)));
                   },
                   false, "ConnectionError"},
        BrokenCase{"ContainerTruncated",
                   [] {
                       // The header still announces all 1048 bytes while 1047 are sent. The
                       // missing byte is noticed as a lost connection before the tag can be
                       // judged.
                       const Bytes container = sealed_file();
                       return respond_then_raw(
                           SUCCESS,
                           concat(frame_header(static_cast<std::uint32_t>(container.size())),
                                  Bytes(container.begin(), container.end() - 1)));
                   },
                   true, "ConnectionError"},
        BrokenCase{"ContainerShorterThanItsHeader",
                   [] { return respond_with_payload(test::pattern_bytes(47)); }, true,
                   "InvalidTag"},
        BrokenCase{"SaltFlipped", [] { return respond_with_payload(flipped(sealed_file(), 0)); },
                   true, "InvalidTag"},
        BrokenCase{"NonceFlipped", [] { return respond_with_payload(flipped(sealed_file(), 16)); },
                   true, "InvalidTag"},
        BrokenCase{"TagFlipped", [] { return respond_with_payload(flipped(sealed_file(), 32)); },
                   true, "InvalidTag"},
        BrokenCase{"FirstCiphertextByteFlipped",
                   [] { return respond_with_payload(flipped(sealed_file(), 48)); }, true,
                   "InvalidTag"},
        BrokenCase{"LastByteFlipped",
                   [] { return respond_with_payload(flipped(sealed_file(), 1047)); }, true,
                   "InvalidTag"},
        BrokenCase{"PlainBytesToAStrongClient",
                   [] { return respond_with_payload(test::pattern_bytes(1000)); }, true,
                   "InvalidTag"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// How the scripted server protects and how the client is set up.
struct ModeCase {
    const char* name;
    std::string password;
    bool use_password;
    PayloadMode mode;
    // Tells the server side whether to protect the file. It is set apart from use_password because
    // an empty password with the option on still means a plain payload.
    bool protect;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

const ModeCase MODES[] = {
    {"Plain", "secret", false, PayloadMode::strong, false},
    {"EmptyPasswordIsPlain", "", true, PayloadMode::strong, false},
    {"Strong", "secret", true, PayloadMode::strong, true},
    {"Fallback", "secret", true, PayloadMode::fallback, true},
};

// Sizes on both sides of one piece, as the client unprotects piece by piece and a mistake at the
// seam would show there. The empty file still has a payload in strong mode, the container's
// header.
const std::size_t SIZES[] = {
    0,
    1,
    P2PClient::PIECE_SIZE - 1,
    P2PClient::PIECE_SIZE,
    P2PClient::PIECE_SIZE + 1,
    3 * 1024 * 1024 + 7,
};

class P2PClientPayload : public ::testing::TestWithParam<std::tuple<ModeCase, std::size_t>> {};

// The server side protects in one piece, as the one-shot operations do; the
// client unprotects in pieces.
TEST_P(P2PClientPayload, ArrivesByteForByteInBothForms) {
    const auto& [mode, size] = GetParam();
    const Bytes file = test::pattern_bytes(size, static_cast<unsigned>(size));
    // The expected file never passes through the client's code: it is protected here with the
    // written-out token, so a mistake in the client's token or in its piecewise decryption cannot
    // cancel itself out.
    const Bytes payload = mode.protect ? protect(mode.mode, file, SECRET_TOKEN) : file;
    ScriptedServer server(respond_with_payload(payload));
    test::TempFolder folder;
    folder.write("existing.bin", "old");
    const auto client = [&] {
        return P2PClient("127.0.0.1", server.port(), mode.password, mode.use_password,
                         test::free_tcp_and_udp_port(), mode.mode);
    };

    EXPECT_EQ(client().download_file("a.bin"), file);
    client().download_file_to("a.bin", test::destination_in(folder.path(), "existing.bin"));
    EXPECT_EQ(test::read_file(folder.path() / "existing.bin"), test::text_of(file));
    // The destination existed before, so finding it alone shows that the new file took its place
    // and that no partial file stayed beside it.
    EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre("existing.bin"));
}

INSTANTIATE_TEST_SUITE_P(Cases, P2PClientPayload,
                         ::testing::Combine(::testing::ValuesIn(MODES), ::testing::ValuesIn(SIZES)),
                         [](const auto& tested) {
                             return std::string(std::get<0>(tested.param).name) + "_" +
                                    std::to_string(std::get<1>(tested.param));
                         });

// The partial file is made only once the server sends the file, so that
// none waits through the punches and connection attempts.
TEST(P2PClientDestination, RemovedFolderFailsOnceTheFileComesAndLeavesNothing) {
    ScriptedServer server(respond_with_payload(test::pattern_bytes(10)));
    test::TempFolder folder;
    std::filesystem::create_directory(folder.path() / "removed");
    // The destination is prepared while its folder exists, and the folder is removed before the
    // download begins, so the failure can come only from the download itself.
    const Destination destination = test::destination_in(folder.path() / "removed", "a.bin");
    std::filesystem::remove(folder.path() / "removed");
    const Failure failure = test::failure_of([&] {
        P2PClient("127.0.0.1", server.port(), "", false, test::free_tcp_and_udp_port())
            .download_file_to("a.bin", destination);
    });
    EXPECT_EQ(failure.kind(), "FileNotFoundError");
    // One connection shows that the client got through to the server before it failed, and that it
    // did not try again for an error on its own disk.
    EXPECT_EQ(server.host().connections(), 1);
    EXPECT_TRUE(test::folder_entries(folder.path()).empty());
}

TEST(P2PClientDestination, AFolderInTheWayStaysAndNothingIsLeft) {
    ScriptedServer server(respond_with_payload(test::pattern_bytes(10)));
    test::TempFolder folder;
    // Makes a.bin a folder with a file in it, so the download cannot take that name.
    folder.write("a.bin/inside", "kept");
    const Failure failure = test::failure_of([&] {
        P2PClient("127.0.0.1", server.port(), "", false, test::free_tcp_and_udp_port())
            .download_file_to("a.bin", test::destination_in(folder.path(), "a.bin"));
    });
    EXPECT_EQ(failure.kind(), "IsADirectoryError");
    // Finding only a.bin here means that the partial file is gone as well, although the failure
    // came from the destination and not from the server.
    EXPECT_THAT(test::folder_entries(folder.path()), ElementsAre("a.bin"));
    EXPECT_EQ(test::read_file(folder.path() / "a.bin" / "inside"), "kept");
}

}  // namespace
}  // namespace zok
