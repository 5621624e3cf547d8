// The client against a real P2PServer in this process: each connection of the
// loopback host goes to handle_client.
#include "client/p2p_client.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "client/download_batch.h"
#include "client/listing.h"
#include "client/loopback_host.h"
#include "client/test_data.h"
#include "protocol/password_token.h"
#include "server/download_stream.h"
#include "server/p2p_server.h"
#include "server/server_test_support.h"
#include "support/failure_of.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

using ::testing::ElementsAre;

constexpr std::size_t PIECE = DOWNLOAD_PIECE_SIZE;
static_assert(PIECE == P2PClient::PIECE_SIZE, "the boundary sizes below serve both sides");

// The sizes sit on and around one piece, where an off-by-one in splitting would show, plus the
// empty file and one of 5 MiB and 3 bytes. The container test picks that last one as SIZES[5], so
// a size added before it changes what is tested there.
const std::size_t SIZES[] = {0, 1, PIECE - 1, PIECE, PIECE + 1, 5 * 1024 * 1024 + 3};

// The name carries the size, as in sub/f1.bin for one byte, so a listed entry can be checked
// against itself without a second table. The folder part makes each request use a path rather than
// a bare name.
std::string file_name(std::size_t size) { return "sub/f" + std::to_string(size) + ".bin"; }

// The second argument changes with the size, 7 for the empty file and 8 for one byte, so that the
// files do not simply share one pattern.
Bytes file_bytes(std::size_t size) {
    return test::pattern_bytes(size, static_cast<unsigned>(size) + 7);
}

// A server on a folder holding one file of every size in SIZES.
class SharedFolder {
  public:
    // The handler holds its own shared_ptr to the server, so the server lives at least as long as
    // the host can call it.
    SharedFolder(std::string password, bool use_password, PayloadMode mode)
        : server_(std::make_shared<P2PServer>(folder_.path(), std::move(password), 0, use_password,
                                              true, log_.sink(), TunnelAgentSettings{}, mode)),
          host_([server = server_](Socket connection, Endpoint peer) {
              server->handle_client(std::move(connection), peer);
          }) {
        // The host already accepts connections here, but no test knows its port before the
        // constructor returns, so the files are in place before the first request.
        for (const std::size_t size : SIZES) {
            folder_.write(file_name(size), test::text_of(file_bytes(size)));
        }
    }

    std::uint16_t port() const { return host_.port(); }
    P2PServer& server() { return *server_; }
    const test::LogCollector& log() const { return log_; }

  private:
    // The order of these members matters. The server is built from the folder's path and the log's
    // sink, so both come before it. The host comes last and is therefore destroyed first: its
    // destructor joins the threads that run handle_client while the server, log and folder still
    // exist.
    test::TempFolder folder_;
    test::LogCollector log_;
    std::shared_ptr<P2PServer> server_;
    test::LoopbackHost host_;
};

// The name also becomes part of the test's name, where googletest takes only letters, digits and
// underscores.
struct Mode {
    const char* name;
    bool use_password;
    PayloadMode mode;
};

// Found by googletest through the argument's namespace. Without it a failing case would be shown
// as a dump of the struct's bytes.
void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// The tests give both sides the password "secret" in all three modes, so use_password alone makes
// the first one plain. Its PayloadMode is then not what decides the form of the file.
const Mode MODES[] = {
    {"Plain", false, PayloadMode::strong},
    {"Strong", true, PayloadMode::strong},
    {"Fallback", true, PayloadMode::fallback},
};

// Draws a new local port on each call, so that two requests in one test do not compete for the
// same port.
P2PClient client_for(std::uint16_t port, const std::string& password, bool use_password,
                     PayloadMode mode = PayloadMode::strong) {
    return P2PClient("127.0.0.1", port, password, use_password, test::free_tcp_and_udp_port(),
                     mode);
}

class P2PClientWithServer : public ::testing::TestWithParam<Mode> {};

TEST_P(P2PClientWithServer, ListsEveryFile) {
    const Mode& mode = GetParam();
    SharedFolder shared("secret", mode.use_password, mode.mode);
    const Json files =
        client_for(shared.port(), "secret", mode.use_password, mode.mode).get_file_list();
    // An ASSERT, since the loop below checks only the entries that came and would pass on an empty
    // listing.
    ASSERT_EQ(files.size(), std::size(SIZES));
    for (const Json& entry : files) {
        const std::string name = entry.at("name");
        const std::size_t size = entry.at("size");
        // Ties each name to the size listed beside it, so the test does not depend on the order in
        // which the server lists the files.
        EXPECT_EQ(name, file_name(size));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, P2PClientWithServer, ::testing::ValuesIn(MODES),
                         [](const auto& tested) { return std::string(tested.param.name); });

class P2PClientServerDownload : public ::testing::TestWithParam<std::tuple<Mode, std::size_t>> {};

TEST_P(P2PClientServerDownload, ArrivesByteForByteInBothForms) {
    const auto& [mode, size] = GetParam();
    SharedFolder shared("secret", mode.use_password, mode.mode);
    const auto client = [&] {
        return client_for(shared.port(), "secret", mode.use_password, mode.mode);
    };
    const Bytes expected = file_bytes(size);
    EXPECT_EQ(client().download_file(file_name(size)), expected);

    test::TempFolder received;
    // The old file makes the download replace something. Finding f.bin alone in the folder
    // afterwards shows that no partial file was left beside it.
    received.write("f.bin", "old");
    client().download_file_to(file_name(size), test::destination_in(received.path(), "f.bin"));
    EXPECT_EQ(test::read_file(received.path() / "f.bin"), test::text_of(expected));
    EXPECT_THAT(test::folder_entries(received.path()), ElementsAre("f.bin"));
}

INSTANTIATE_TEST_SUITE_P(Cases, P2PClientServerDownload,
                         ::testing::Combine(::testing::ValuesIn(MODES), ::testing::ValuesIn(SIZES)),
                         [](const auto& tested) {
                             // Gives names such as Strong_0 or Fallback_1. The size keeps the
                             // names apart, as googletest refuses two cases with the same name.
                             return std::string(std::get<0>(tested.param).name) + "_" +
                                    std::to_string(std::get<1>(tested.param));
                         });

// The server's password is "secret" in every case, so a row describes only how the client departs
// from it. In "NoPasswordOption" the client knows the right password but does not use it, and is
// refused like the others.
struct Mismatch {
    const char* name;
    bool server_uses_password;
    std::string client_password;
    bool client_uses_password;
};

void PrintTo(const Mismatch& mismatch, std::ostream* out) { *out << mismatch.name; }

class P2PClientRefused : public ::testing::TestWithParam<Mismatch> {};

TEST_P(P2PClientRefused, IsToldUnauthorized) {
    const Mismatch& c = GetParam();
    SharedFolder shared("secret", c.server_uses_password, PayloadMode::strong);
    const auto client = [&] {
        return client_for(shared.port(), c.client_password, c.client_uses_password);
    };
    test::TempFolder received;
    // Both requests run while the list is built, before the first check. Each has a client of its
    // own, so the refused listing leaves nothing behind that could affect the download.
    for (const Failure& failure : {
             test::failure_of([&] { client().get_file_list(); }),
             test::failure_of([&] {
                 client().download_file_to(file_name(1),
                                           test::destination_in(received.path(), "f"));
             }),
         }) {
        EXPECT_EQ(failure.kind(), "Exception");
        EXPECT_EQ(failure.text(), "Unauthorized");
    }
    // The file did not exist before, so an empty folder shows that a refusal creates neither the
    // file nor a partial one.
    EXPECT_TRUE(test::folder_entries(received.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, P2PClientRefused,
                         ::testing::Values(Mismatch{"WrongPassword", true, "wrong", true},
                                           Mismatch{"NoPasswordOption", true, "secret", false},
                                           Mismatch{"EmptyPassword", true, "", true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(P2PClientPasswordWithoutServerPassword, StrongClientFailsAndKeepsNothing) {
    SharedFolder shared("", false, PayloadMode::strong);
    const auto client = [&] { return client_for(shared.port(), "secret", true); };
    // The token the client sends does no harm here: a server without a password still gives the
    // full listing. Only the file's payload shows the disagreement.
    EXPECT_EQ(client().get_file_list().size(), std::size(SIZES));
    // The server sends the file as it is, while the client takes the frame for an encrypted
    // container. Its first bytes are read as the container's header, and the tag cannot match.
    EXPECT_EQ(test::failure_of([&] { client().download_file(file_name(PIECE)); }).kind(),
              "InvalidTag");
    test::TempFolder received;
    received.write("f.bin", "old");
    EXPECT_EQ(test::failure_of([&] {
                  client().download_file_to(file_name(PIECE),
                                            test::destination_in(received.path(), "f.bin"));
              }).kind(),
              "InvalidTag");
    EXPECT_THAT(test::folder_entries(received.path()), ElementsAre("f.bin"));
    // The failure shows only when the payload is checked, so the old content must not have been
    // touched before then.
    EXPECT_EQ(test::read_file(received.path() / "f.bin"), "old");
}

TEST(P2PClientPasswordWithoutServerPassword, FallbackClientGetsTheBytesMasked) {
    SharedFolder shared("", false, PayloadMode::fallback);
    const Bytes masked = P2PClient("127.0.0.1", shared.port(), "secret", true,
                                   test::free_tcp_and_udp_port(), PayloadMode::fallback)
                             .download_file(file_name(PIECE + 1));
    // XOR carries no tag, so nothing fails: applying the token to plain bytes masks them instead
    // of restoring them. The size of one piece and a byte also checks that the client carries its
    // position in the key over from one piece to the next, since the expected value is computed in
    // one go.
    EXPECT_EQ(masked, SimpleCrypto::xor_encrypt(file_bytes(PIECE + 1), *password_token("secret")));
}

TEST(P2PClientServerErrors, MissingFileIsReportedWithTheServersText) {
    SharedFolder shared("", false, PayloadMode::strong);
    const Failure failure = test::failure_of(
        [&] { client_for(shared.port(), "", false).download_file("nothing.bin"); });
    EXPECT_EQ(failure.kind(), "Exception");
    EXPECT_EQ(failure.text(), "File not found");
}

// The streaming server's container is the one a one-shot decrypt expects.
TEST(P2PClientServerContainer, OpensWithOneShotDecrypt) {
    SharedFolder shared("secret", true, PayloadMode::strong);
    const std::string token = *password_token("secret");
    for (const std::size_t size : {std::size_t{0}, PIECE + 1, SIZES[5]}) {
        Json request = Json::object();
        request["command"] = "download";
        request["filename"] = file_name(size);
        request["auth"] = token;
        const test::Reply reply = test::serve_one(shared.server(), test::request_frame(request));
        // The first frame is the JSON response and the second the whole container, so the file is
        // one frame even when it is larger than a piece.
        ASSERT_EQ(reply.frames.size(), 2u);
        // The ciphertext is as long as the file, so the header is the only overhead. The empty
        // file arrives as the header alone.
        EXPECT_EQ(reply.frames[1].size(), size + CONTAINER_HEADER_SIZE);
        EXPECT_EQ(Crypto::decrypt(reply.frames[1], token), file_bytes(size));
    }
}

// A folder of many small files through the batch as the window runs it: a
// real server, serving its callers at once, sees at most MAX_TRANSFERS of
// them at a time, and every file arrives whole in its folder.
TEST(DownloadBatchWithServer, ManySmallFilesArriveWhole) {
    test::TempFolder shared;
    for (int i = 0; i < 60; ++i) {
        // Ten files go to each of six folders, for example number 7 to d1/f7.bin. The last
        // argument differs for each file, so that a file saved under another's name is noticed.
        shared.write("d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".bin",
                     test::text_of(test::pattern_bytes(4096, static_cast<unsigned>(i))));
    }
    test::LogCollector log;
    const auto server = std::make_shared<P2PServer>(shared.path(), "secret", 0, true, true,
                                                    log.sink(), TunnelAgentSettings{});
    test::LoopbackHost host(
        [server](Socket connection, Endpoint peer) {
            server->handle_client(std::move(connection), peer);
        },
        test::Punches::answered, test::Serving::at_once);
    // local_port is given the function itself rather than a port, so that transfers running side
    // by side need not share one.
    const ClientSettings settings{.host = "127.0.0.1",
                                  .port = host.port(),
                                  .password = "secret",
                                  .use_password = true,
                                  .local_port = test::free_tcp_and_udp_port};
    Cancellation never;
    const Listing listing = read_listing(settings.client(never).get_file_list());
    ASSERT_EQ(listing.entries.size(), 60u);
    test::TempFolder save;
    // The finished callback refers to the mutex and the outcome and may run on another thread, so
    // both are declared before the batch and outlive it.
    std::mutex mutex;
    std::optional<DownloadBatch::Outcome> outcome;

    const auto batch = DownloadBatch::start(
        settings, listing.entries, save.path(), NameLayout::tree, GuardedFiles::skip,
        {.attempt = {}, .progress = {}, .finished = [&](const DownloadBatch::Outcome& ended) {
             std::lock_guard lock(mutex);
             outcome = ended;
         }});

    // An ASSERT, so that a batch still running after two minutes ends the test before the outcome
    // is read.
    ASSERT_TRUE(batch->wait_ended(std::chrono::seconds(120)));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->successes, 60);
    EXPECT_EQ(outcome->failures, 0);
    // The iterator also visits the six folders, so only regular files are counted. Exactly 60
    // means that no partial file remains among them.
    std::size_t saved = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(save.path())) {
        saved += entry.is_regular_file() ? 1u : 0u;
    }
    EXPECT_EQ(saved, 60u);
    for (int i = 0; i < 60; ++i) {
        const std::string name = "d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".bin";
        EXPECT_EQ(test::read_file(save.path() / name),
                  test::text_of(test::pattern_bytes(4096, static_cast<unsigned>(i))))
            << name;
    }
    // An upper bound only: how many transfers really overlap depends on timing, so a lower peak is
    // not an error.
    EXPECT_LE(host.most_at_once(), static_cast<int>(DownloadBatch::MAX_TRANSFERS));
}

}  // namespace
}  // namespace zok
