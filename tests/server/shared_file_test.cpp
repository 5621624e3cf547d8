/*
 * Checks with real files and links that what a P2PServer sends stays within its shared folder,
 * however a request spells the path. SharedNameTest builds a tree of links and runs a table of
 * names through expect_answer, which compares the reply and, for some answers, the last log line.
 * SharedFileSwap keeps exchanging a subfolder with an outward link on its own thread while
 * downloads and listings run, and its tests pass only if both states were met. Requests go through
 * serve_paired, so each has a connection of its own.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/wire_json.h"
#include "server/p2p_server.h"
#include "server_test_support.h"
#include "support/loopback.h"
#include "support/temp_folder.h"
#include "support/without_folder_override.h"

namespace zok {
namespace {

namespace fs = std::filesystem;

// The name goes in exactly as given, so "", ".." and doubled slashes reach the server unchanged.
Json download(const std::string& name) {
    Json request = Json::object();
    request["command"] = "download";
    request["filename"] = name;
    return request;
}

// Replies are compared with this as whole text, so an extra field would fail a test just as a
// wrong message does.
std::string error_text(const std::string& message) {
    return to_wire_json(Json{{"status", "error"}, {"message", message}});
}

// served expects a second frame with the file's bytes. denied and missing each have one fixed
// message, while refused takes its message from the case.
enum class Answer { served, denied, missing, refused };

struct NameCase {
    std::string name;
    Answer answer;
    std::string text;  // the file's bytes when served, the message when refused
};

// A shared folder with links of every kind, in and out, and an outside
// folder and a sibling ("share2") whose bytes must never be sent.
class SharedNameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_.write("share/a.txt", "a");
        temp_.write("share/sub/b.txt", "b");
        temp_.write("share/sub/deeper/c.txt", "c");
        // A plain name here; only Windows reads ":" as a stream.
        temp_.write("share/at 10:30.txt", "colon");
        temp_.write("outside/secret.txt", OUTSIDE);
        temp_.write("share2/secret.txt", SIBLING);
        // Resolved first, because the temporary folder may itself lie behind a link, and root_
        // goes into link targets and requested names as the folder's real path.
        root_ = fs::canonical(share()).string();
        // A relative target is read from the folder that holds the link: "sub/up_link" with
        // "../a.txt" leads to share/a.txt, while "out_rel" with "../outside/secret.txt" leaves the
        // share.
        const std::vector<std::pair<std::string, std::string>> links = {
            {"link_rel", "sub/b.txt"},
            {"sub/up_link", "../a.txt"},
            {"sub/deeper/up_two", "../../a.txt"},
            {"link_abs", root_ + "/sub/b.txt"},
            {"link_abs_dots", root_ + "/sub/../a.txt"},
            {"dir_link", "sub"},
            {"chain", "link_rel"},
            {"root_link", root_},
            {"out_rel", "../outside/secret.txt"},
            {"out_deep", "sub/../../outside/secret.txt"},
            {"sub/out_up", "../../outside/secret.txt"},
            {"out_abs", (temp_.path() / "outside/secret.txt").string()},
            {"out_dir", (temp_.path() / "outside").string()},
            {"sibling", (temp_.path() / "share2/secret.txt").string()},
            {"abs_climb", root_ + "/../outside/secret.txt"},
            {"dangling_out", "/nonexistent-zok-folder/x"},
            {"loop_a", "loop_b"},
            {"loop_b", "loop_a"},
            {"self", "self"},
            {"dangling", "nothing"},
        };
        // The target is stored as text and need not exist, which is why the loops and dangling
        // links can be made, in any order.
        for (const auto& [name, target] : links) fs::create_symlink(target, share() / name);
        // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the
        // request instead of refusing it.
        ASSERT_EQ(::mkfifo((share() / "pipe").c_str(), 0600), 0);
        // A second way to the same folder, lying outside it. One test hands it to the server as
        // the shared folder, and the table also asks for a file through it.
        fs::create_directory_symlink(share(), temp_.path() / "share_link");
    }

    fs::path share() const { return temp_.path() / "share"; }

    std::vector<NameCase> cases() const {
        // Ends in an open quote that each case closes: directory + "sub'" gives "[Errno 21] Is a
        // directory: 'sub'". The case "dir_link" expects that same text, so the message names the
        // resolved path and not the link.
        const std::string outside = (temp_.path() / "outside/secret.txt").string();
        // Messages name paths beneath the folder, never where it lies.
        const std::string directory = "[Errno 21] Is a directory: '";
        // The groups turn on where a path goes, not only where it ends. "sub/../../share/a.txt" is
        // denied although it comes back inside, and "missing/../a.txt" is served although
        // "missing" does not exist. "a.txt/.." is missing because a file cannot be stepped
        // through. The names of 300 characters exceed the usual limit of 255 for one path
        // component and count as missing too.
        return {
            {"a.txt", Answer::served, "a"},
            {"sub/b.txt", Answer::served, "b"},
            {"at 10:30.txt", Answer::served, "colon"},
            {"./sub//b.txt", Answer::served, "b"},
            {"sub/../a.txt", Answer::served, "a"},
            {"missing/../a.txt", Answer::served, "a"},
            {"link_rel", Answer::served, "b"},
            {"sub/up_link", Answer::served, "a"},
            {"sub/deeper/up_two", Answer::served, "a"},
            {"link_abs", Answer::served, "b"},
            {"link_abs_dots", Answer::served, "a"},
            {"dir_link/b.txt", Answer::served, "b"},
            {"dir_link/../a.txt", Answer::served, "a"},
            {"chain", Answer::served, "b"},
            {"root_link/a.txt", Answer::served, "a"},
            {root_ + "/a.txt", Answer::served, "a"},
            {root_ + "/dir_link/deeper/c.txt", Answer::served, "c"},

            {"..", Answer::denied, ""},
            {"../share/a.txt", Answer::denied, ""},
            {"sub/../../share/a.txt", Answer::denied, ""},
            {"missing/../../share2/secret.txt", Answer::denied, ""},
            {"out_rel", Answer::denied, ""},
            {"out_deep", Answer::denied, ""},
            {"sub/out_up", Answer::denied, ""},
            {"out_abs", Answer::denied, ""},
            {"out_dir/secret.txt", Answer::denied, ""},
            {"sibling", Answer::denied, ""},
            {"abs_climb", Answer::denied, ""},
            {"dangling_out", Answer::denied, ""},
            {outside, Answer::denied, ""},
            {(temp_.path() / "share2/secret.txt").string(), Answer::denied, ""},
            {(temp_.path() / "share_link/a.txt").string(), Answer::denied, ""},
            {root_ + "/../share/a.txt", Answer::denied, ""},
            {"/", Answer::denied, ""},

            {"nothing.txt", Answer::missing, ""},
            {"no/such/file", Answer::missing, ""},
            {"a.txt/x", Answer::missing, ""},
            {"a.txt/..", Answer::missing, ""},
            {"loop_a", Answer::missing, ""},
            {"self/x", Answer::missing, ""},
            {"dangling", Answer::missing, ""},
            {std::string(300, 'x'), Answer::missing, ""},
            {"sub/" + std::string(300, 'x') + "/f", Answer::missing, ""},

            {"", Answer::refused, directory + ".'"},
            {"sub", Answer::refused, directory + "sub'"},
            {"dir_link", Answer::refused, directory + "sub'"},
            {"root_link", Answer::refused, directory + ".'"},
            {"pipe", Answer::refused, "Not a regular file: 'pipe'"},
        };
    }

    // Looks for leaks in every reply first, whatever answer is expected, and then checks the
    // answer itself. A failed ASSERT leaves only this function, so the caller goes on with its
    // next name.
    void expect_answer(P2PServer& server, const NameCase& name_case) {
        SCOPED_TRACE("name: " + name_case.name);
        // Each name from an address of its own: failure lines of one kind
        // from one address are held back beyond a few a second.
        const Endpoint caller{"10.0.0." + std::to_string(++callers_ % 250 + 1), 50000};
        const auto reply =
            test::serve_paired(server, test::request_frame(download(name_case.name)), caller);
        // Takes all bytes received, so a leak in an incomplete frame is found as well.
        const std::string raw = test::text_of(reply.raw);
        EXPECT_EQ(raw.find(OUTSIDE), std::string::npos);
        EXPECT_EQ(raw.find(SIBLING), std::string::npos);
        // Texts name nothing outside the folder.
        EXPECT_EQ(raw.find((temp_.path() / "outside").string()), std::string::npos);
        // Some cases ask for a path with "share2" in it, so a reply that merely echoed the request
        // would fail here.
        EXPECT_EQ(raw.find("share2"), std::string::npos);
        EXPECT_EQ(raw.find("nonexistent"), std::string::npos);
        // serve_paired has joined its thread, so the log is read after handle_client has returned.
        const std::string last_line = log_.lines().empty() ? "" : log_.lines().back();
        switch (name_case.answer) {
            case Answer::served:
                // An ASSERT, because the next line reads frames[1] and would run past the end of a
                // shorter reply.
                ASSERT_EQ(reply.frames.size(), 2u) << reply.response_text();
                EXPECT_EQ(test::text_of(reply.frames[1]), name_case.text);
                break;
            case Answer::denied:
                EXPECT_EQ(reply.response_text(), error_text("Access denied"));
                // Unlike the reply, the log line repeats the name as it was asked for, not the
                // path it leads to.
                EXPECT_EQ(last_line, "[エラー] 不正アクセス試行: " + name_case.name);
                break;
            case Answer::missing:
                EXPECT_EQ(reply.response_text(), error_text("File not found"));
                EXPECT_EQ(last_line, "[エラー] ファイル不明: " + name_case.name);
                break;
            case Answer::refused:
                EXPECT_EQ(reply.response_text(), error_text(name_case.text));
                break;
        }
    }

    // Neither this text nor SIBLING may occur in a file the tests expect to be served, since any
    // reply holding one fails.
    static constexpr const char* OUTSIDE = "outside secret";
    static constexpr const char* SIBLING = "sibling secret";
    test::TempFolder temp_;
    test::LogCollector log_;
    std::string root_;
    int callers_ = 0;
};

TEST_F(SharedNameTest, EveryNameGetsItsAnswerWhicheverWayTheFolderIsGiven) {
    // Both ways of giving the folder must lead to the same answers. Names under root_ are served
    // even when the server was given share_link, and "share_link/a.txt" by its full path stays
    // denied even then.
    for (const fs::path& folder : {share(), temp_.path() / "share_link"}) {
        SCOPED_TRACE("folder: " + folder.string());
        const auto server = std::make_shared<P2PServer>(folder, "", 0, false, false, log_.sink());
        for (const NameCase& name_case : cases()) expect_answer(*server, name_case);
    }
}

TEST_F(SharedNameTest, WhatMayNotBeSearchedOrReadIsMissingOrRefused) {
    temp_.write("share/locked/f.txt", "locked");
    const fs::path unreadable = temp_.write("share/unreadable.txt", "unreadable");
    // Permissions are taken away only after both files are written, as nothing could be created in
    // "locked" afterwards.
    fs::permissions(share() / "locked", fs::perms::none);
    fs::permissions(unreadable, fs::perms::none);
    const test::WithoutFolderOverride as_a_user;
    struct stat status {};
    // stat needs search permission on "locked". If it succeeds, the permission bits do not bind
    // this process and the answers expected below would not apply.
    if (::stat((share() / "locked/f.txt").c_str(), &status) == 0) {
        GTEST_SKIP() << "running with rights that search any folder";
    }
    const auto server = std::make_shared<P2PServer>(share(), "", 0, false, false, log_.sink());
    expect_answer(*server, {"locked/f.txt", Answer::missing, ""});
    // The system itself could not walk "locked/.." without search permission, so this expects ".."
    // to be settled without entering the folder.
    expect_answer(*server, {"locked/../a.txt", Answer::served, "a"});
    // The file is found and lies inside the folder; only opening it fails, so the reply gives the
    // reason rather than "File not found".
    expect_answer(*server, {"unreadable.txt", Answer::refused,
                            "[Errno 13] Permission denied: 'unreadable.txt'"});
}

// A shared folder whose subfolder "sub" trades places, again and again on a
// thread of its own, with "other", a link to a folder outside.
class SharedFileSwap : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_.write("share/sub/file.txt", "inside bytes");
        temp_.write("outside/file.txt", "OUTSIDE BYTES");
        // Both folders hold a "file.txt", so a listing could not tell them apart by that name.
        // This second file exists only outside and would give an outside listing away.
        temp_.write("outside/secret.txt", "OUTSIDE BYTES");
        fs::create_directory_symlink(temp_.path() / "outside", other_);
        // The first exchange shows that the file system can do it and the second puts the folder
        // back at sub_. On a skip the thread is never started.
        if (!exchange() || !exchange()) GTEST_SKIP() << "no atomic exchange on this file system";
        swapper_ = std::thread([this] {
            while (!stop_) exchange();
        });
    }

    void TearDown() override {
        // Set before the join, or the loop would never end. The join has to come before the
        // fixture is destroyed, because the thread uses its members.
        stop_ = true;
        // TearDown also runs after a skip in SetUp, when there is no thread to join.
        if (swapper_.joinable()) swapper_.join();
    }

    bool exchange() const {
        // RENAME_EXCHANGE swaps both names in one step, so neither is ever absent and a request
        // has no gap in which "sub" is missing. It moves the link itself, not the folder it points
        // to.
        return ::renameat2(AT_FDCWD, sub_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE) == 0;
    }

    test::TempFolder temp_;
    // Members are initialised in order of declaration: temp_ must come before the two paths, and
    // log_ before server_, which takes its sink.
    const fs::path sub_ = temp_.path() / "share/sub";
    const fs::path other_ = temp_.path() / "share/other";
    test::LogCollector log_;
    const std::shared_ptr<P2PServer> server_ =
        std::make_shared<P2PServer>(temp_.path() / "share", "", 0, false, false, log_.sink());
    // Atomic because TearDown writes it while the swapping thread reads it.
    std::atomic<bool> stop_{false};
    std::thread swapper_;
};

TEST_F(SharedFileSwap, NeverSendsTheOutsideFile) {
    int served = 0;
    int denied = 0;
    for (int i = 0; i < 400; ++i) {
        const auto reply =
            test::serve_paired(*server_, test::request_frame(download("sub/file.txt")));
        // While "sub" is the real folder the download gives the inside bytes, and while it is the
        // link the answer must be a denial. Everything else fails the test, "File not found" and
        // half-sent replies included.
        if (reply.frames.size() == 2 && test::text_of(reply.frames[1]) == "inside bytes") {
            ++served;
        } else if (reply.response_text() == error_text("Access denied")) {
            ++denied;
        } else {
            ADD_FAILURE() << "answer " << i << ": " << test::text_of(reply.raw);
        }
    }
    // Both states were met, so the swap really raced the requests.
    EXPECT_GT(served, 0);
    EXPECT_GT(denied, 0);
}

TEST_F(SharedFileSwap, NeverListsTheOutsideNames) {
    int inside = 0;
    int swapped = 0;
    for (int i = 0; i < 400; ++i) {
        const auto reply =
            test::serve_paired(*server_, test::request_frame(Json{{"command", "list"}}));
        const auto response = reply.response();
        ASSERT_TRUE(response);
        // No number of entries is demanded, since a swap during the listing may change under which
        // names the inside file is met.
        for (const Json& entry : response->at("files")) {
            const std::string name = entry["name"];
            if (name == "sub/file.txt") {
                // The real folder stands at "sub" here and at "other" in the next branch. Both
                // names are therefore right for the inside file, and whichever name holds the link
                // should add nothing.
                ++inside;
            } else if (name == "other/file.txt") {
                ++swapped;
            } else {
                ADD_FAILURE() << "answer " << i << " lists " << name;
            }
        }
    }
    // The inside file was met under both names, so the swap really raced
    // the listings; "secret.txt", only outside, never.
    EXPECT_GT(inside, 0);
    EXPECT_GT(swapped, 0);
}

}  // namespace
}  // namespace zok
