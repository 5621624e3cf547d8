/*
 * Runs requests against a P2PServer inside the test process and checks both the exact bytes of the
 * answer and the lines it logs. Most tests put files in the fixture's share folder, make a server
 * on it and pass one framed request through serve_one, which gives back the frames received. Tests
 * that must act in the middle of a connection run handle_client in a thread over a loopback pair
 * instead. Blocking and failure counts live in the server object, so tests about them send several
 * requests to the same one.
 */
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/path_text.h"
#include "protocol/crypto.h"
#include "protocol/digest.h"
#include "protocol/frame.h"
#include "protocol/password_token.h"
#include "server/download_stream.h"
#include "server/p2p_server.h"
#include "server_test_support.h"
#include "support/loopback.h"
#include "support/temp_folder.h"
#ifndef _WIN32
#include "support/without_folder_override.h"
#endif

namespace zok {
namespace {

namespace fs = std::filesystem;
using test::request_frame;
using test::serve_one;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Computed once, before any test runs, and dereferenced without a check, so it relies on
// test::PASSWORD being one that password_token accepts. It is what a request carries as "auth";
// the password itself is refused.
const std::string TOKEN = *password_token(test::PASSWORD);

// With nullopt the "auth" key is left out, while Json(nullptr) sends the key with a null value.
// The authorization tests need both forms, hence an optional around a Json.
Json list_request(std::optional<Json> auth = std::nullopt) {
    Json request = Json::object();
    request["command"] = "list";
    if (auth) request["auth"] = *auth;
    return request;
}

// The file name is a Json and not a string so that a test can send a number in its place and see
// how the server answers a wrong type.
Json download_request(const Json& filename, std::optional<Json> auth = std::nullopt) {
    Json request = Json::object();
    request["command"] = "download";
    request["filename"] = filename;
    if (auth) request["auth"] = *auth;
    return request;
}

// Gives each test an empty share folder and a log of its own. The share is a subfolder of the
// temporary folder, so tests can also put files beside it and check that they stay out of reach.
// Servers are locals of the test body and end before log_, whose sink they write to.
class RequestTest : public ::testing::Test {
  protected:
    fs::path share() const { return temp_.path() / "share"; }
    // Writes inside the share; temp_.write is for files that must lie outside it.
    fs::path write(const fs::path& relative, std::string_view content) {
        return temp_.write(fs::path("share") / relative, content);
    }
    // Without use_password the server gets an empty password, and the mode then does not change
    // what is sent: tests without a password use strong mode and still expect the plain bytes of
    // the file.
    std::shared_ptr<P2PServer> make_server(bool use_password = false, bool use_ipban = false,
                                           PayloadMode mode = PayloadMode::strong) {
        return std::make_shared<P2PServer>(share(), use_password ? std::string(test::PASSWORD) : "",
                                           0, use_password, use_ipban, log_.sink(),
                                           TunnelAgentSettings{}, mode);
    }
    std::vector<std::string> log() const { return log_.lines(); }

    test::TempFolder temp_;
    test::LogCollector log_;

    void SetUp() override { fs::create_directories(share()); }
};

// Names from a listing, in the order sent.
std::vector<std::string> listed_names(const test::Reply& reply) {
    std::vector<std::string> names;
    const auto response = reply.response();
    // A reply that holds no response gives an empty list, so a test expecting names fails at its
    // own comparison.
    if (!response) return names;
    for (const Json& entry : response->at("files")) names.push_back(entry.at("name"));
    return names;
}

// The folder part of a listed name: "a/x/ax1.txt" gives "a/x", and "top1.txt" gives the empty
// string, which stands for the share itself.
std::string parent_of(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

// The slash added to the root keeps "ab" from counting as inside "a". The empty root is the share
// and holds every folder.
bool within(const std::string& folder, const std::string& root) {
    return root.empty() || folder == root || folder.starts_with(root + "/");
}

// Depth first with a folder's own files first: every folder's subtree is one
// run of the listing, and within it the folder's own files come first.
void expect_depth_first(const std::vector<std::string>& names) {
    // Folders are derived from the names alone: "a/x/deep/d.txt" adds "a/x/deep", "a/x" and "a". A
    // listing without names gives no folders, and then nothing is checked.
    std::set<std::string> folders;
    for (const auto& name : names) {
        for (std::string folder = parent_of(name); !folder.empty(); folder = parent_of(folder)) {
            folders.insert(folder);
        }
        // The walk up stops before the empty name, so the share itself is added here.
        folders.insert("");
    }
    for (const auto& folder : folders) {
        // Positions in the listing of the entries at or below this folder, in rising order because
        // names is walked from the front.
        std::vector<std::size_t> subtree;
        std::optional<std::size_t> last_own;
        std::optional<std::size_t> first_deeper;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string parent = parent_of(names[i]);
            if (!within(parent, folder)) continue;
            subtree.push_back(i);
            if (parent == folder) {
                // Overwritten on each match, so it ends as the last position of the folder's own
                // files. first_deeper is set just once and stays at the first entry from a
                // subfolder. Comparing the two is enough to prove that all own files come first.
                last_own = i;
            } else if (!first_deeper) {
                first_deeper = i;
            }
        }
        ASSERT_FALSE(subtree.empty());
        // Rising positions form one run exactly when their span equals their number: 3, 4, 5 span
        // 3 and are 3 entries, while 3, 4, 6 span 4 and so have a stranger among them.
        EXPECT_EQ(subtree.back() - subtree.front() + 1, subtree.size())
            << "the entries under '" << folder << "' are not together";
        if (last_own && first_deeper) {
            EXPECT_LT(*last_own, *first_deeper)
                << "'" << folder << "' lists a file after a subfolder's";
        }
    }
}

// Compares the answer as text and not as parsed JSON, so key order and the spaces after colons and
// commas are part of what is held fixed. A rest of zero means that no bytes follow the one frame.
TEST_F(RequestTest, ListingOfOneFileIsExactOnTheWire) {
    write("a.txt", "hello");
    auto server = make_server();
    const auto reply = serve_one(*server, request_frame(list_request()));
    ASSERT_EQ(reply.frames.size(), 1u);
    EXPECT_EQ(reply.rest, 0u);
    EXPECT_EQ(reply.response_text(),
              R"({"status": "success", "files": [{"name": "a.txt", "size": 5}]})");
    EXPECT_THAT(log(), ElementsAre("[接続] ファイル一覧送信: 127.0.0.1 (1ファイル)"));
}

// The tree mixes nested folders, an empty file, and a hidden file and folder, all of which must be
// listed. The order among siblings is left open: the contents are compared sorted, and the order
// is checked separately for its shape.
TEST_F(RequestTest, ListingWalksDepthFirstWithFilesBeforeSubfolders) {
    const std::vector<std::pair<std::string, std::string>> files = {{"top1.txt", "1"},
                                                                    {"top2.txt", "22"},
                                                                    {"a/a1.txt", "333"},
                                                                    {"a/x/ax1.txt", "4444"},
                                                                    {"a/x/deep/d.txt", "55555"},
                                                                    {"a/a2.txt", ""},
                                                                    {"b/b1.txt", "666666"},
                                                                    {"b/y/by.txt", "7"},
                                                                    {".hidden", "hh"},
                                                                    {"a/.hidden_too/h.txt", "h"},
                                                                    {"z/z1.txt", "z"}};
    for (const auto& [name, content] : files) write(name, content);
    // A folder without files leaves no trace in the listing, so the log still counts 11 files.
    fs::create_directories(share() / "empty");
    auto server = make_server();
    const auto reply = serve_one(*server, request_frame(list_request()));
    const auto response = reply.response();
    ASSERT_TRUE(response);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const Json& entry : response->at("files")) {
        const std::string name = entry.at("name");
        // A size is turned into as many question marks, which gives the listed pairs the same type
        // as files. The expected contents are masked the same way below, so the comparison covers
        // names and sizes but not contents.
        listed.emplace_back(name, std::string(entry.at("size").get<std::size_t>(), '?'));
    }
    auto expected = files;
    for (auto& [name, content] : expected) content = std::string(content.size(), '?');
    auto sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    // Uses the reply in the order sent; listed itself was left unsorted only until the copy above.
    expect_depth_first(listed_names(reply));
    EXPECT_THAT(log(), ElementsAre("[接続] ファイル一覧送信: 127.0.0.1 (11ファイル)"));
}

// Of the links made here only the one to a file inside the share is listed, with the size of its
// target and not of the link. Links to folders are not entered, wherever they point.
TEST_F(RequestTest, ListingFollowsLinksToFilesInsideButNoOthers) {
    write("real.txt", "abc");
    const auto outside = temp_.write("outside/secret.txt", "outside bytes");
    // A relative target is resolved from the folder the link lies in, so this one points at the
    // real.txt beside it.
    fs::create_symlink("real.txt", share() / "to_real.txt");
    // Its download would be refused, so neither its name nor its size is told.
    fs::create_symlink(outside, share() / "to_outside.txt");
    fs::create_directory_symlink(temp_.path() / "outside", share() / "outside_folder");
    fs::create_symlink(temp_.path() / "missing", share() / "dangling");
    // Points back at the share. Following it would list real.txt again as "loop/real.txt", then
    // once more a level deeper, and so on.
    fs::create_directory_symlink(share(), share() / "loop");
    auto server = make_server();
    const auto reply = serve_one(*server, request_frame(list_request()));
    const auto response = reply.response();
    ASSERT_TRUE(response);
    std::vector<std::pair<std::string, std::size_t>> listed;
    for (const Json& entry : response->at("files"))
        listed.emplace_back(entry["name"], entry["size"]);
    std::sort(listed.begin(), listed.end());
    EXPECT_THAT(listed, ElementsAre(std::pair<std::string, std::size_t>{"real.txt", 3},
                                    std::pair<std::string, std::size_t>{"to_real.txt", 3}));
}

TEST_F(RequestTest, ListingOfAMissingOrNonFolderIsEmpty) {
    // SetUp has already made the share, so each round removes it first. The first round leaves
    // nothing at the path, the second puts a plain file there. Either way the caller gets a
    // success with no files, not an error.
    for (const bool as_file : {false, true}) {
        SCOPED_TRACE(as_file ? "a file" : "missing");
        fs::remove_all(share());
        if (as_file) temp_.write("share", "not a folder");
        auto server = make_server();
        const auto reply = serve_one(*server, request_frame(list_request()));
        EXPECT_EQ(reply.response_text(), R"({"status": "success", "files": []})");
        // Only the last line is compared because the log collects both rounds.
        EXPECT_EQ(log().back(), "[接続] ファイル一覧送信: 127.0.0.1 (0ファイル)");
    }
}

// Folder permissions and named pipes are POSIX matters.
#ifndef _WIN32
TEST_F(RequestTest, UnreadableSubfolderIsLeftOut) {
    write("open.txt", "o");
    write("locked/inside.txt", "i");
    fs::permissions(share() / "locked", fs::perms::none);
    const test::WithoutFolderOverride as_a_user;
    std::error_code error;
    // Tries the folder the way a listing would. If it opens in spite of its permissions, the
    // process may read anything and the test could prove nothing, so it is skipped.
    fs::directory_iterator probe(share() / "locked", error);
    if (!error) GTEST_SKIP() << "running with rights that read any folder (root)";
    auto server = make_server();
    const auto reply = serve_one(*server, request_frame(list_request()));
    EXPECT_THAT(listed_names(reply), ElementsAre("open.txt"));
}
#endif

// Follows one name the whole way: written to disk, escaped to ASCII in the listing, decoded by the
// client and sent back in a download request. The name must return unchanged, or a client could
// not fetch what it was shown.
TEST_F(RequestTest, NonAsciiNamesTravelAsEscapesAndComeBack) {
    const std::string name = "日本語/ファイル é.txt";
    write(path_from_utf8(name), "contents");
    auto server = make_server();
    const auto listing = serve_one(*server, request_frame(list_request()));
    EXPECT_EQ(listing.response_text(),
              R"({"status": "success", "files": [{"name": "\u65e5\u672c\u8a9e/)"
              R"(\u30d5\u30a1\u30a4\u30eb \u00e9.txt", "size": 8}]})");
    const std::string listed = listed_names(listing).at(0);
    EXPECT_EQ(listed, name);
    const auto download = serve_one(*server, request_frame(download_request(listed)));
    ASSERT_EQ(download.frames.size(), 2u);
    EXPECT_EQ(test::text_of(download.frames[1]), "contents");
    // The escapes belong to the wire only; the log has the name in plain UTF-8.
    EXPECT_EQ(log().back(), "[送信] " + name + " -> 127.0.0.1 (0.00MB)");
}

// On POSIX a backslash is an ordinary character of a file name. The listing turns it into a slash,
// so asking for the listed name looks for "slash.txt" in a folder "back" that does not exist.
TEST_F(RequestTest, BackslashInANameIsListedAsSlashAndNotFoundUnderThatName) {
    write("back\\slash.txt", "x");
    auto server = make_server();
    const auto listing = serve_one(*server, request_frame(list_request()));
    EXPECT_THAT(listed_names(listing), ElementsAre("back/slash.txt"));
    const auto download = serve_one(*server, request_frame(download_request("back/slash.txt")));
    EXPECT_EQ(download.response_text(), R"({"status": "error", "message": "File not found"})");
    EXPECT_EQ(log().back(), "[エラー] ファイル不明: back/slash.txt");
}

// A successful download is two frames, the JSON answer with the size and then the bytes of the
// file. The exact log shows that one download leaves one line.
TEST_F(RequestTest, DownloadSendsResponseThenFileFrame) {
    write("sub/a.txt", "hello");
    auto server = make_server();
    const auto reply = serve_one(*server, request_frame(download_request("sub/a.txt")));
    ASSERT_EQ(reply.frames.size(), 2u);
    EXPECT_EQ(reply.rest, 0u);
    EXPECT_EQ(reply.response_text(), R"({"status": "success", "size": 5})");
    EXPECT_EQ(test::text_of(reply.frames[1]), "hello");
    EXPECT_THAT(log(), ElementsAre("[送信] sub/a.txt -> 127.0.0.1 (0.00MB)"));
}

TEST_F(RequestTest, StrongModeSendsAContainerFortyEightBytesLonger) {
    // 5200 bytes show as 0.00MB, the 5248 that are sent as 0.01MB.
    const std::string content(5200, 'q');
    // Two decimals round up from 0.005 MB, which is 5242.88 bytes. The content lies below that and
    // the container above it, so the log line shows which of the two sizes was used.
    write("f.bin", content);
    auto server = make_server(true, true, PayloadMode::strong);
    const auto reply = serve_one(*server, request_frame(download_request("f.bin", TOKEN)));
    ASSERT_EQ(reply.frames.size(), 2u);
    EXPECT_EQ(reply.response_text(), R"({"status": "success", "size": 5248})");
    ASSERT_EQ(reply.frames[1].size(), 5248u);
    EXPECT_EQ(test::text_of(Crypto::decrypt(reply.frames[1], TOKEN)), content);
    EXPECT_THAT(log(), ElementsAre("[送信] f.bin -> 127.0.0.1 (0.01MB)"));
}

// File and token are the same both times, so the containers can differ only through something
// chosen anew for each download. Both must still decrypt to the same bytes.
TEST_F(RequestTest, TwoDownloadsOfOneFileGiveDifferentContainers) {
    write("f.bin", "same bytes");
    auto server = make_server(true, false, PayloadMode::strong);
    const auto first = serve_one(*server, request_frame(download_request("f.bin", TOKEN)));
    const auto second = serve_one(*server, request_frame(download_request("f.bin", TOKEN)));
    ASSERT_EQ(first.frames.size(), 2u);
    ASSERT_EQ(second.frames.size(), 2u);
    EXPECT_NE(first.frames[1], second.frames[1]);
    EXPECT_EQ(Crypto::decrypt(first.frames[1], TOKEN), Crypto::decrypt(second.frames[1], TOKEN));
}

// One refused request with the message sent to the caller and the line logged. An empty log_line
// means that nothing may be logged.
struct ErrorCase {
    const char* label;
    Json request;
    std::string message;
    std::string log_line;
};

std::string repeated(const std::string& text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) result += text;
    return result;
}

TEST_F(RequestTest, ErrorsAreAnsweredWithTheirTextsAndLogged) {
    write("a.txt", "a");
    write("sub/b.txt", "b");
    // The folder's name begins with "share", so a check that merely compares the start of the path
    // text would take this file for one inside.
    temp_.write("share2/secret.txt", "sibling");
    fs::create_symlink(temp_.path() / "share2" / "secret.txt", share() / "link_out.txt");
    fs::create_symlink("sub/b.txt", share() / "link_in.txt");
    // The real path of the share, which must not show up in any answer.
    const std::string share_path = fs::canonical(share()).string();
    const std::string outside = (temp_.path() / "share2" / "secret.txt").string();
    const std::string directory = "[Errno 21] Is a directory: '";
    // The cases fall into groups: unknown commands, which are not logged; names that lead out of
    // the share by dots, absolute path or link; missing files; folders asked for as files; names
    // of the wrong type or with a NUL; and names over the limits. "../share/a.txt" is refused
    // although it ends inside, because it leaves the folder on the way. The name of 65 parts would
    // lead to an existing file: 32 times "sub/../" makes 64 parts, and "a.txt" is one more.
    const std::vector<ErrorCase> cases = {
        {"unknown command", Json{{"command", "delete"}}, "Unknown command", ""},
        {"no command", Json::object(), "Unknown command", ""},
        {"command not text", Json{{"command", 5}}, "Unknown command", ""},
        {"sibling with the same prefix", download_request("../share2/secret.txt"), "Access denied",
         "[エラー] 不正アクセス試行: ../share2/secret.txt"},
        {"leaving the folder and coming back by name", download_request("../share/a.txt"),
         "Access denied", "[エラー] 不正アクセス試行: ../share/a.txt"},
        {"absolute name outside", download_request(outside), "Access denied",
         "[エラー] 不正アクセス試行: " + outside},
        {"climbing out and back through a missing folder",
         download_request("missing/../../share2/secret.txt"), "Access denied",
         "[エラー] 不正アクセス試行: missing/../../share2/secret.txt"},
        {"link inside pointing outside", download_request("link_out.txt"), "Access denied",
         "[エラー] 不正アクセス試行: link_out.txt"},
        {"link reached through a missing folder", download_request("missing/../link_out.txt"),
         "Access denied", "[エラー] 不正アクセス試行: missing/../link_out.txt"},
        {"missing file", download_request("nothing.txt"), "File not found",
         "[エラー] ファイル不明: nothing.txt"},
        {"missing folder of a file", download_request("no/such/file"), "File not found",
         "[エラー] ファイル不明: no/such/file"},
        {"empty name", download_request(""), directory + ".'",
         "[エラー] : IsADirectoryError - " + directory + ".'"},
        {"dot", download_request("."), directory + ".'",
         "[エラー] .: IsADirectoryError - " + directory + ".'"},
        {"a subfolder", download_request("sub"), directory + "sub'",
         "[エラー] sub: IsADirectoryError - " + directory + "sub'"},
        {"no filename", Json{{"command", "download"}},
         "expected str, bytes or os.PathLike object, not NoneType",
         "[エラー] null: TypeError - expected str, bytes or os.PathLike object, not NoneType"},
        {"filename a number", download_request(7),
         "expected str, bytes or os.PathLike object, not int",
         "[エラー] 7: TypeError - expected str, bytes or os.PathLike object, not int"},
        {"NUL in the name", download_request(std::string("a.txt\0.png", 10)), "embedded null byte",
         "[エラー] " + std::string("a.txt\0.png", 10) + ": ValueError - embedded null byte"},
        // Names beyond any real tree are not walked.
        {"name over 4096 bytes", download_request(std::string(4097, 'a')), "File not found",
         "[エラー] ファイル不明: " + std::string(4097, 'a')},
        {"name of 65 parts", download_request(repeated("sub/../", 32) + "a.txt"), "File not found",
         "[エラー] ファイル不明: " + repeated("sub/../", 32) + "a.txt"},
    };
    auto server = make_server();
    int caller = 0;
    for (const ErrorCase& error : cases) {
        SCOPED_TRACE(error.label);
        // The log goes on growing over the cases, so its length beforehand marks where this case's
        // lines begin.
        const std::size_t before = log().size();
        // Each from an address of its own: failure lines of one kind from one
        // address are held back beyond a few a second.
        const Endpoint address{"10.0.0." + std::to_string(++caller), 40000};
        const auto reply = serve_one(*server, request_frame(error.request), address);
        ASSERT_EQ(reply.frames.size(), 1u);
        EXPECT_EQ(reply.rest, 0u);
        // Built with the server's own wire encoder, so quotes and other special characters in a
        // message are escaped the same way on both sides.
        const Json expected = {{"status", "error"}, {"message", error.message}};
        EXPECT_EQ(reply.response_text(), to_wire_json(expected));
        EXPECT_EQ(reply.response_text().find(share_path), std::string::npos);
        const auto lines = log();
        // Only the lines this request added. Comparing them all, and not just the last, also
        // catches a second line for one error.
        const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                             lines.end());
        if (error.log_line.empty()) {
            EXPECT_THAT(added, IsEmpty());
        } else {
            EXPECT_THAT(added, ElementsAre(error.log_line));
        }
    }
}

// The counterpart to the refusals: a name may hold dots, be a link or be absolute, so long as it
// stays inside the share. "missing/../a.txt" is served although no folder "missing" exists, so the
// dots are resolved in the name and not by walking the disk. The last name has 31 times 2 parts
// plus 2, which is 64 and just allowed.
TEST_F(RequestTest, NamesThatStayInsideAreServed) {
    write("a.txt", "a");
    write("sub/b.txt", "b");
    fs::create_symlink("sub/b.txt", share() / "link_in.txt");
    auto server = make_server();
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"sub/../a.txt", "a"},
             {"link_in.txt", "b"},
             {(share() / "sub" / "b.txt").string(), "b"},
             {"missing/../a.txt", "a"},
             {repeated("sub/../", 31) + "sub/b.txt", "b"}}) {  // 64 parts
        SCOPED_TRACE(name);
        const auto reply = serve_one(*server, request_frame(download_request(name)));
        ASSERT_EQ(reply.frames.size(), 2u);
        EXPECT_EQ(test::text_of(reply.frames[1]), content);
    }
}

#ifndef _WIN32
// Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
// here. A server that simply opened the file would hang this test. The pipe's owner may read it,
// so the refusal is not one of permissions.
TEST_F(RequestTest, NamedPipeIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo((share() / "pipe").c_str(), 0600), 0);
    auto server = make_server();
    const auto reply = serve_one(*server, request_frame(download_request("pipe")));
    EXPECT_EQ(reply.response_text(),
              R"({"status": "error", "message": "Not a regular file: 'pipe'"})");
}
#endif

// The length of a frame has 32 bits, so the size must be checked before the success is sent;
// afterwards the caller could no longer be told. One frame in the reply shows that the error came
// alone.
TEST_F(RequestTest, FilesTooLargeForAFrameAreRefusedBeforeAnySuccess) {
    struct Case {
        PayloadMode mode;
        bool use_password;
        std::uint64_t size;
        // Bytes the frame would have to hold, which the message names: the size of the file plus
        // what the protection adds.
        std::uint64_t framed;
    };
    // The second case is the narrow one: a file of 4294967248 bytes would fit by itself, but the
    // 48 bytes of the strong container bring it to 4294967296, one over the limit. Without a
    // password, and in fallback mode, nothing is added, so the file itself has to be too large.
    for (const Case& c : {Case{PayloadMode::strong, false, std::uint64_t{1} << 32, 1ull << 32},
                          Case{PayloadMode::strong, true, (1ull << 32) - 48, 1ull << 32},
                          Case{PayloadMode::fallback, true, 1ull << 32, 1ull << 32}}) {
        SCOPED_TRACE(c.size);
        const fs::path path = write("huge.bin", "");
        fs::resize_file(path, c.size);  // sparse: no disk space is used
        auto server = make_server(c.use_password, false, c.mode);
        const auto reply = serve_one(*server, request_frame(download_request("huge.bin", TOKEN)));
        ASSERT_EQ(reply.frames.size(), 1u);
        EXPECT_EQ(reply.rest, 0u);
        const std::string message = "File too large to send: " + std::to_string(c.framed) +
                                    " bytes, a frame holds at most 4294967295";
        EXPECT_EQ(reply.response_text(), R"({"status": "error", "message": ")" + message + R"("})");
        EXPECT_EQ(log().back(), "[エラー] huge.bin: OverflowError - " + message);
    }
}

struct AuthCase {
    const char* label;
    std::optional<Json> auth;  // nothing: no "auth" key
};

// Each wrong form of "auth" gets the same answer, for a listing as for a download, so the caller
// does not learn what was wrong with it or whether the file exists.
TEST_F(RequestTest, AnythingButTheTokenIsUnauthorized) {
    std::string upper = TOKEN;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The list holds the right token, yet only the token as a plain string may pass. The capitals
    // show that the comparison heeds case, and the cut token that a matching beginning is not
    // enough.
    const std::vector<AuthCase> cases = {{"missing", std::nullopt},
                                         {"null", Json(nullptr)},
                                         {"number", Json(12345)},
                                         {"empty", Json("")},
                                         {"password itself", Json(test::PASSWORD)},
                                         {"token in capitals", Json(upper)},
                                         {"token cut short", Json(TOKEN.substr(0, 63))},
                                         {"token as a list", Json::array({TOKEN})}};
    write("a.txt", "a");
    // Blocking is off. With it on, the third of these failures would block the address and the
    // later cases would read "IP Blocked".
    auto server = make_server(true, false);
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.label);
        for (const Json& request : {list_request(c.auth), download_request("a.txt", c.auth)}) {
            const auto reply = serve_one(*server, request_frame(request));
            ASSERT_EQ(reply.frames.size(), 1u);
            EXPECT_EQ(reply.response_text(), R"({"status": "error", "message": "Unauthorized"})");
            EXPECT_EQ(log().back(), "[拒否] 認証失敗: 127.0.0.1");
        }
    }
    // Neither the token nor the password may reach the log, not even when a caller sends the
    // password as its "auth".
    for (const auto& line : log()) {
        EXPECT_EQ(line.find(TOKEN), std::string::npos);
        EXPECT_EQ(line.find(test::PASSWORD), std::string::npos);
    }
}

// The same unknown command is sent without and with the token. Only the caller with the token is
// told that the command is unknown; the other learns nothing about commands.
TEST_F(RequestTest, PasswordIsCheckedBeforeTheCommand) {
    auto server = make_server(true, false);
    const auto reply = serve_one(*server, request_frame(Json{{"command", "delete"}}));
    EXPECT_EQ(reply.response_text(), R"({"status": "error", "message": "Unauthorized"})");
    const auto right =
        serve_one(*server, request_frame(Json{{"command", "delete"}, {"auth", TOKEN}}));
    EXPECT_EQ(right.response_text(), R"({"status": "error", "message": "Unknown command"})");
}

// Blocking is on here, yet a wrong "auth" is no failure when the server has no password, and both
// requests are served.
TEST_F(RequestTest, WithoutPasswordTheAuthIsIgnored) {
    write("a.txt", "a");
    auto server = make_server(false, true);
    const auto reply = serve_one(*server, request_frame(list_request(Json("wrong"))));
    EXPECT_EQ(listed_names(reply), std::vector<std::string>{"a.txt"});
    const auto download = serve_one(*server, request_frame(download_request("a.txt", "wrong")));
    ASSERT_EQ(download.frames.size(), 2u);
    EXPECT_EQ(test::text_of(download.frames[1]), "a");
}

TEST_F(RequestTest, ThirdFailureBlocksAndTheFourthCallerIsRefusedUnread) {
    auto server = make_server(true, true);
    const Endpoint caller{"10.1.2.3", 40000};
    for (int i = 0; i < 3; ++i) {
        const auto reply = serve_one(*server, request_frame(list_request(Json("wrong"))), caller);
        EXPECT_EQ(reply.response_text(), R"({"status": "error", "message": "Unauthorized"})");
    }
    // The block is logged from within the third failure, ahead of that failure's own line. That
    // third caller still reads "Unauthorized"; "IP Blocked" starts with the next connection.
    EXPECT_THAT(log(), ElementsAre("[拒否] 認証失敗: 10.1.2.3", "[拒否] 認証失敗: 10.1.2.3",
                                   "[警告] IP自動ブロック: 10.1.2.3", "[拒否] 認証失敗: 10.1.2.3"));
    EXPECT_TRUE(server->is_blocked("10.1.2.3"));
    EXPECT_FALSE(server->is_blocked("127.0.0.1"));

    // Sending nothing: the answer comes anyway, so the request is never read.
    const auto silent = serve_one(*server, {}, Endpoint{"10.1.2.3", 40001}, true);
    EXPECT_EQ(silent.response_text(), R"({"status": "error", "message": "IP Blocked"})");
    EXPECT_EQ(silent.rest, 0u);
    // The right password does not help any more, and the caller reads the
    // answer rather than a reset.
    const auto right = serve_one(*server, request_frame(list_request(TOKEN)), caller);
    EXPECT_EQ(right.response_text(), R"({"status": "error", "message": "IP Blocked"})");
    EXPECT_EQ(log().back(), "[拒否] ブロック済みIP: 10.1.2.3");

    // Other addresses are served.
    const auto other =
        serve_one(*server, request_frame(list_request(TOKEN)), Endpoint{"10.1.2.4", 1});
    EXPECT_EQ(other.response_text(), R"({"status": "success", "files": []})");
}

TEST_F(RequestTest, BlockedCallerReadsTheAnswerAndAnOrderlyEnd) {
    auto server = make_server(true, true);
    const Endpoint caller{"10.1.2.3", 40000};
    for (int i = 0; i < 3; ++i) {
        // Three failures reach the limit, and the ASSERT below makes sure of the block before the
        // real part of the test begins.
        serve_one(*server, request_frame(list_request(Json("wrong"))), caller);
    }
    ASSERT_TRUE(server->is_blocked(caller.ip));

    // The request is waiting before the server looks at the connection, as
    // when a real client's request arrives first. Closing with it unread
    // would reset the connection.
    auto pair = test::make_loopback_pair();
    const std::string request = to_wire_json(list_request(TOKEN));
    send_data(pair.client, as_bytes(request));
    // The socket is moved into the lambda and from there into handle_client, which takes it over;
    // moving out of a capture needs the lambda to be mutable.
    std::thread handler([&server, socket = std::move(pair.server), caller]() mutable {
        server->handle_client(std::move(socket), caller);
    });
    // Turns a server that neither answers nor closes into a failure instead of a test that hangs.
    pair.client.set_timeout(std::chrono::seconds(10));
    std::optional<Bytes> response;
    std::string ending;
    // The outcome is kept in variables and checked after the join. Catching the failure here also
    // matters for the thread: an exception leaving the test with handler still joinable would end
    // the whole program.
    try {
        response = receive_data(pair.client);
        std::array<std::uint8_t, 16> buffer{};
        // Zero bytes received means that the other side closed in order. A reset would arrive as a
        // Failure, and its text would then stand in ending.
        ending = pair.client.receive_some(buffer) == 0 ? "end of data" : "more data";
    } catch (const Failure& failure) {
        ending = failure.text();
    }
    pair.client.close();
    // Must come before the first ASSERT, which returns from the test when it fails and would
    // destroy a thread that is still joinable.
    handler.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(test::text_of(*response), R"({"status": "error", "message": "IP Blocked"})");
    EXPECT_EQ(ending, "end of data");
}

TEST_F(RequestTest, SuccessResetsTheCount) {
    auto server = make_server(true, true);
    const Endpoint caller{"10.1.2.3", 40000};
    // Four failures in all, but never three without a success between them. If the token did not
    // reset the count, the fourth request would be the third failure and block the address.
    const std::vector<std::optional<std::string>> sequence = {"wrong", "wrong", TOKEN, "wrong",
                                                              "wrong"};
    for (const auto& auth : sequence) {
        serve_one(*server, request_frame(list_request(Json(*auth))), caller);
    }
    EXPECT_FALSE(server->is_blocked(caller.ip));
    EXPECT_TRUE(test::lines_starting_with(log(), "[警告]").empty());
    const auto served = serve_one(*server, request_frame(list_request(TOKEN)), caller);
    EXPECT_EQ(served.response_text(), R"({"status": "success", "files": []})");
}

// The owner sees the blocked addresses and can let one in again, which then
// has three fresh tries.
TEST_F(RequestTest, ABlockedAddressIsListedAndCanBeLetInAgain) {
    auto server = make_server(true, true);
    const Endpoint caller{"10.1.2.3", 40000};
    const auto fail = [&] {
        serve_one(*server, request_frame(list_request(Json("wrong"))), caller);
    };
    // Three failures block, and the address is then listed once.
    for (int i = 0; i < 3; ++i) fail();
    EXPECT_EQ(server->blocked_addresses(), std::vector<std::string>{"10.1.2.3"});

    server->unblock("10.1.2.3");
    // This address was never blocked. Unblocking it logs nothing, which shows below where the last
    // line is still the one for 10.1.2.3.
    server->unblock("10.9.9.9");

    EXPECT_TRUE(server->blocked_addresses().empty());
    EXPECT_EQ(log().back(), "[情報] ブロック解除: 10.1.2.3");
    // Had the old count survived the unblocking, the first of these failures would block again at
    // once. Two must pass and only the third may block.
    fail();
    fail();
    EXPECT_FALSE(server->is_blocked("10.1.2.3"));
    fail();
    EXPECT_TRUE(server->is_blocked("10.1.2.3"));
}

TEST_F(RequestTest, WithoutBlockingNobodyIsBlocked) {
    auto server = make_server(true, false);
    const Endpoint caller{"10.1.2.3", 40000};
    // Runs for a remote address and for loopback, since neither may be blocked or slowed down when
    // blocking is off.
    for (const Endpoint& address : {caller, Endpoint{"127.0.0.1", 40000}}) {
        SCOPED_TRACE(address.ip);
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            const auto reply =
                serve_one(*server, request_frame(list_request(Json("wrong"))), address);
            EXPECT_EQ(reply.response_text(), R"({"status": "error", "message": "Unauthorized"})");
        }
        // Answered at once, however often it fails.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        EXPECT_FALSE(server->is_blocked(address.ip));
    }
    EXPECT_TRUE(test::lines_starting_with(log(), "[警告]").empty());
    // Lines from one address beyond a few a second are told together once
    // the second is over, here with the next line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    serve_one(*server, request_frame(list_request(Json("wrong"))), caller);
    // Ten failures from the loop and the one just sent. told adds up the lines written singly and
    // those reported together, so the sum does not depend on how many were held back.
    EXPECT_EQ(test::told(log(), "[拒否] 認証失敗: 10.1.2.3"), 11u);
    EXPECT_EQ(test::told(log(), "[拒否] 認証失敗: 127.0.0.1"), 10u);
}

// Eight connections fail at the same moment. How many get in before the block takes hold depends
// on timing, so the test checks what must be true of any split between "Unauthorized" and "IP
// Blocked" rather than fixed numbers.
TEST_F(RequestTest, FailuresFromManyConnectionsAtOnceAreAllCounted) {
    auto server = make_server(true, true);
    const Endpoint caller{"10.1.2.3", 40000};
    std::vector<std::thread> callers;
    // Atomic because the eight threads raise them at once; they are read only after all have been
    // joined.
    std::atomic<int> unauthorized{0};
    std::atomic<int> refused{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            const auto reply =
                serve_one(*server, request_frame(list_request(Json("wrong"))), caller);
            const std::string text = reply.response_text();
            if (text == R"({"status": "error", "message": "Unauthorized"})") ++unauthorized;
            if (text == R"({"status": "error", "message": "IP Blocked"})") ++refused;
        });
    }
    for (auto& thread : callers) thread.join();
    EXPECT_EQ(unauthorized + refused, 8);
    // The block needs three counted failures, so fewer than three "Unauthorized" answers would
    // mean that someone was refused too early. A failure lost between threads shows in the log
    // counts further down.
    EXPECT_GE(unauthorized, 3);
    EXPECT_TRUE(server->is_blocked(caller.ip));
    // Lines beyond a few a second are told once the second is over, here
    // with the next line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    serve_one(*server, request_frame(list_request(Json("wrong"))), caller);
    // Every failure from the third on blocks (again) and says so.
    EXPECT_EQ(test::told(log(), "[警告] IP自動ブロック: 10.1.2.3"),
              static_cast<std::uint64_t>(unauthorized - 2));
    EXPECT_EQ(test::told(log(), "[拒否] 認証失敗: 10.1.2.3"),
              static_cast<std::uint64_t>(unauthorized));
    EXPECT_EQ(test::told(log(), "[拒否] ブロック済みIP: 10.1.2.3"),
              static_cast<std::uint64_t>(refused + 1));
}

// Valid JSON that is not an object cannot carry an "auth", so it is neither answered nor taken as
// a wrong password. The password and blocking are both on, since only then would a wrongly counted
// failure show.
TEST_F(RequestTest, RequestsThatAreNotObjectsAreLoggedUnansweredAndNotCounted) {
    auto server = make_server(true, true);
    const Endpoint caller{"10.1.2.3", 40000};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(["list"])", "'list' object has no attribute 'get'"},
        {R"("list")", "'str' object has no attribute 'get'"},
        {"42", "'int' object has no attribute 'get'"},
        {"null", "'NoneType' object has no attribute 'get'"}};
    for (const auto& [payload, text] : cases) {
        SCOPED_TRACE(payload);
        // The payload is framed as it stands, without the JSON encoding that request_frame starts
        // from.
        const auto reply = serve_one(*server, test::frame(payload), caller);
        EXPECT_TRUE(reply.raw.empty());
        EXPECT_EQ(log().back(), "[エラー] 10.1.2.3: AttributeError - " + text);
    }
    // Had any of the four counted, these failures would block.
    for (int i = 0; i < 2; ++i)
        serve_one(*server, request_frame(list_request(Json("wrong"))), caller);
    EXPECT_FALSE(server->is_blocked(caller.ip));
    EXPECT_TRUE(test::lines_starting_with(log(), "[警告]").empty());
}

// Payloads that fail while they are being read: cut or plain wrong JSON, bytes that are not UTF-8,
// and JSON that is well formed but too deep or too long. Each is logged under the kind of its
// error and the connection ends without an answer. Only the start of the line is compared, as the
// rest may hold details of the position.
TEST_F(RequestTest, UnreadableRequestsAreLoggedUnanswered) {
    auto server = make_server();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"command\": ", "[エラー] 127.0.0.1: JSONDecodeError - "},
        {"not json", "[エラー] 127.0.0.1: JSONDecodeError - "},
        {"{\"command\": \"list\xff\"}", "[エラー] 127.0.0.1: UnicodeDecodeError - "},
        // A request is one flat object: a bracket bomb is read no further
        // than its bounds.
        {std::string(9, '[') + std::string(9, ']'), "[エラー] 127.0.0.1: RecursionError - "},
        {[] {
             // One zero and 64 more make 65 values at a depth of one, so it is their number and
             // not the nesting that stops the reading.
             std::string many = "[0";
             for (int i = 0; i < 64; ++i) many += ", 0";
             return many + "]";
         }(),
         "[エラー] 127.0.0.1: JSONDecodeError - Too many values"}};
    for (const auto& [payload, prefix] : cases) {
        SCOPED_TRACE(payload);
        const auto reply = serve_one(*server, test::frame(payload));
        EXPECT_TRUE(reply.raw.empty());
        EXPECT_TRUE(log().back().starts_with(prefix)) << log().back();
    }
}

// Connections that end before a whole request has arrived are ordinary, such as a client that
// gives up, and must not fill the log. The log is checked once at the end, which covers all the
// cases.
TEST_F(RequestTest, MissingEmptyOrCutRequestsEndSilently) {
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"nothing", {}},
        {"empty frame", {0, 0, 0, 0}},
        {"half a length", {0, 0}},
        {"half a payload", [] {
             Bytes bytes = test::frame(std::string(100, 'x'));
             // The frame is 4 bytes of length and 100 of payload. Cut to 54 it still promises 100
             // bytes but brings only 50.
             bytes.resize(54);
             return bytes;
         }()}};
    auto server = make_server(true, true);
    for (const auto& [label, sent] : cases) {
        SCOPED_TRACE(label);
        const auto reply = serve_one(*server, sent);
        EXPECT_TRUE(reply.raw.empty());
    }
    EXPECT_THAT(log(), IsEmpty());
}

TEST_F(RequestTest, RequestOver64KibibytesIsRefusedUnread) {
    auto server = make_server();
    // Only the length is sent, with no payload behind it. The error in the log must therefore come
    // from the announced 65537 alone, before any of the payload is waited for.
    const auto header = encode_frame_header(64 * 1024 + 1);
    const auto reply = serve_one(*server, Bytes(header.begin(), header.end()));
    EXPECT_TRUE(reply.raw.empty());
    EXPECT_THAT(log(), ElementsAre("[エラー] 127.0.0.1: ValueError - frame of 65537 bytes "
                                   "exceeds the limit of 65536"));

    // 64 KiB exactly is still a request.
    Json request = list_request();
    request["pad"] = "";
    // Measured with the empty "pad" already in place, so that its key and quotes are counted. Each
    // 'p' then adds exactly one byte, since it needs no escape, and the request comes out at 65536
    // bytes.
    const std::size_t padding = 64 * 1024 - to_wire_json(request).size();
    request["pad"] = std::string(padding, 'p');
    ASSERT_EQ(to_wire_json(request).size(), 64u * 1024u);
    const auto served = serve_one(*server, request_frame(request));
    EXPECT_EQ(served.response_text(), R"({"status": "success", "files": []})");
}

// Bytes that differ from piece to piece, so that a piece sent twice or out of
// place shows.
std::string patterned(std::size_t size) {
    // A fixed start value makes the same size give the same bytes on each run. The state is
    // unsigned and wraps around, and the byte is taken from its top because the low bits of such a
    // generator repeat after few steps.
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The order is relied on by describe_case, which uses the value as an index into its names.
enum class Protection { none, strong, fallback };

struct StreamCase {
    Protection protection;
    std::size_t size;
};

// Turns a case into the end of the test's name, such as "strong_0" or "plain_1". GoogleTest wants
// these to be unique and made of letters, digits and underscores, which holds as long as no case
// appears twice in a suite.
std::string describe_case(const ::testing::TestParamInfo<StreamCase>& info) {
    // Must stay in the order of Protection and be extended along with it, or the index would name
    // the wrong mode or run past the end.
    const char* names[] = {"plain", "strong", "fallback"};
    return std::string(names[static_cast<int>(info.param.protection)]) + "_" +
           std::to_string(info.param.size);
}

// The same fixture as RequestTest, run once per combination of protection and file size.
class StreamTest : public RequestTest, public ::testing::WithParamInterface<StreamCase> {
  protected:
    // Protection::none is a server without a password. Its mode is strong all the same, which
    // shows that the mode alone does not protect anything.
    std::shared_ptr<P2PServer> server_for(Protection protection) {
        return make_server(
            protection != Protection::none, false,
            protection == Protection::fallback ? PayloadMode::fallback : PayloadMode::strong);
    }
};

TEST_P(StreamTest, FrameHoldsExactlyTheProtectedFile) {
    const auto [protection, size] = GetParam();
    const std::string content = patterned(size);
    write("f.bin", content);
    auto server = server_for(protection);
    const auto reply = serve_one(*server, request_frame(download_request("f.bin", TOKEN)));
    ASSERT_EQ(reply.frames.size(), 2u);
    EXPECT_EQ(reply.rest, 0u);
    // The size announced, the length of the frame and the megabytes logged must all agree with
    // this number. An empty file still takes 48 bytes in strong mode and none in the other two.
    const std::size_t sent = size + (protection == Protection::strong ? 48 : 0);
    EXPECT_EQ(reply.response_text(),
              R"({"status": "success", "size": )" + std::to_string(sent) + "}");
    const Bytes& payload = reply.frames[1];
    ASSERT_EQ(payload.size(), sent);
    const Bytes file(content.begin(), content.end());
    switch (protection) {
        case Protection::none:
            EXPECT_TRUE(payload == file);
            break;
        case Protection::strong:
            // The container differs between downloads, so it cannot be compared directly;
            // decrypting it has to give back the file. The fallback below has no such variation
            // and is compared with the expected bytes themselves.
            EXPECT_TRUE(Crypto::decrypt(payload, TOKEN) == file);
            break;
        case Protection::fallback:
            EXPECT_TRUE(payload == SimpleCrypto::xor_encrypt(file, TOKEN));
            break;
    }
    char megabytes[32];
    // Computed from the bytes sent and not from the size of the file, with the same two decimals
    // as the log.
    std::snprintf(megabytes, sizeof megabytes, "%.2f", static_cast<double>(sent) / 1048576.0);
    EXPECT_THAT(log(), ElementsAre("[送信] f.bin -> 127.0.0.1 (" + std::string(megabytes) + "MB)"));
}

// Three protections times six sizes give 18 cases. The sizes sit on the edges where sending in
// pieces can go wrong: nothing, one byte, one byte less than a piece, exactly one, one more, and a
// long file that needs more than 5 MiB.
std::vector<StreamCase> stream_cases() {
    std::vector<StreamCase> cases;
    for (const Protection protection :
         {Protection::none, Protection::strong, Protection::fallback}) {
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{1}, DOWNLOAD_PIECE_SIZE - 1, DOWNLOAD_PIECE_SIZE,
              DOWNLOAD_PIECE_SIZE + 1, std::size_t{5 * 1024 * 1024 + 33}}) {
            cases.push_back({protection, size});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllModes, StreamTest, ::testing::ValuesIn(stream_cases()), describe_case);

// A class of its own so that its tests run only with the large files listed at the end, and not
// with the sizes of StreamTest.
class ChangingFileTest : public StreamTest {};

// A file that shrinks while it is being sent can no longer fill the frame already announced. The
// success has gone out by then, so the server can only stop early and close, and the caller sees a
// frame that is too short.
TEST_P(ChangingFileTest, FileCutShortAfterTheAnswerEndsTheFrameEarly) {
    const auto [protection, size] = GetParam();
    const fs::path path = write("f.bin", "");
    fs::resize_file(path, size);
    auto server = server_for(protection);

    auto pair = test::make_loopback_pair();
    // The server works in a thread because the file has to be cut between its answer and the end
    // of its sending, while the test acts as the client.
    std::thread handler(
        [&server, socket = std::move(pair.server), address = pair.client_address]() mutable {
            server->handle_client(std::move(socket), address);
        });
    const std::string request = to_wire_json(download_request("f.bin", TOKEN));
    send_data(pair.client, as_bytes(request));
    pair.client.set_timeout(std::chrono::seconds(60));
    // Reading only the answer marks the moment: the size has been promised, and the server is held
    // up in sending as soon as the buffers are full.
    const auto response = receive_data(pair.client);
    // Strong mode has read the whole file once by now; the socket's buffers
    // hold far less than the file, so most of it is still to be read.
    fs::resize_file(path, size / 2);
    const Bytes rest = test::read_until_closed(pair.client);
    // Joined before the ASSERT, which may leave the test, and before the log is read, so that the
    // handler's last line is in it.
    handler.join();

    ASSERT_TRUE(response);
    EXPECT_TRUE(parse_wire_json(test::text_of(*response))["status"] == "success");
    const std::size_t framed = size + (protection == Protection::strong ? 48 : 0);
    // A complete frame would be 4 bytes of length and then the payload. Anything shorter shows
    // that the gap was not filled with other bytes to make up the promised size.
    EXPECT_LT(rest.size(), 4 + framed);
    EXPECT_THAT(log(), ElementsAre("[エラー] 127.0.0.1: OSError - File changed while it was "
                                   "being sent: 'f.bin'"));
}

// 32 << 20 is 32 MiB, far more than the sockets buffer, so the server cannot have sent it all
// before the file is cut to 16 MiB.
INSTANTIATE_TEST_SUITE_P(AllModes, ChangingFileTest,
                         ::testing::Values(StreamCase{Protection::none, 32 << 20},
                                           StreamCase{Protection::strong, 32 << 20},
                                           StreamCase{Protection::fallback, 32 << 20}),
                         describe_case);

}  // namespace
}  // namespace zok
