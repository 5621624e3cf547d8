// Requested names on Windows: either slash parts them, a drive or a leading
// slash makes them absolute, case does not tell names apart, and nothing
// outside the shared folder is reached whichever form a name takes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path_text.h"
#include "protocol/wire_json.h"
#include "server/p2p_server.h"
#include "server_test_support.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

namespace fs = std::filesystem;

enum class Answer { served, denied, missing, refused };

struct NameCase {
    std::string name;
    Answer answer;
    std::string text;  // the file's bytes when served, the message when refused
};

std::string error_text(const std::string& message) {
    return to_wire_json(Json{{"status", "error"}, {"message", message}});
}

TEST(SharedFileWindowsNames, EveryFormOfANameGetsItsAnswer) {
    test::TempFolder temp;
    temp.write("share/a.txt", "a");
    temp.write("share/sub/b.txt", "b");
    temp.write("share2/secret.txt", "sibling secret");
    temp.write(path_from_utf8("share/日本語/é.txt"), "e");
    const std::string root = utf8_of(fs::canonical(temp.path() / "share"));
    const std::string sibling = utf8_of(fs::canonical(temp.path() / "share2" / "secret.txt"));
    const std::vector<NameCase> cases = {
        {"sub\\b.txt", Answer::served, "b"},
        {"sub/b.txt", Answer::served, "b"},
        {"sub\\..\\a.txt", Answer::served, "a"},
        {"SUB\\B.TXT", Answer::served, "b"},
        {"日本語\\é.txt", Answer::served, "e"},
        {root + "\\sub\\b.txt", Answer::served, "b"},
        {root + "/sub/b.txt", Answer::served, "b"},

        {"..\\share\\a.txt", Answer::denied, ""},
        {"sub\\..\\..\\share2\\secret.txt", Answer::denied, ""},
        {sibling, Answer::denied, ""},
        {root + "\\..\\share2\\secret.txt", Answer::denied, ""},
        {"\\a.txt", Answer::denied, ""},
        {root.substr(0, 2) + "\\", Answer::denied, ""},

        {"sub\\nothing.txt", Answer::missing, ""},
        {"a.txt\\x", Answer::missing, ""},
        // A file's streams: the one that says where it came from, and the
        // file's own bytes under their stream name.
        {"a.txt:Zone.Identifier", Answer::missing, ""},
        {"a.txt::$DATA", Answer::missing, ""},
        {"sub:x\\b.txt", Answer::missing, ""},
        {root + "\\a.txt:Zone.Identifier", Answer::missing, ""},

        {"sub", Answer::refused, "[Errno 21] Is a directory: 'sub'"},
        {"日本語", Answer::refused, "[Errno 21] Is a directory: '日本語'"},
    };

    test::LogCollector log;
    const auto server =
        std::make_shared<P2PServer>(temp.path() / "share", "", 0, false, false, log.sink());
    for (const NameCase& name_case : cases) {
        SCOPED_TRACE("name: " + name_case.name);
        Json request = Json::object();
        request["command"] = "download";
        request["filename"] = name_case.name;
        const auto reply = test::serve_paired(*server, test::request_frame(request));
        EXPECT_EQ(test::text_of(reply.raw).find("sibling secret"), std::string::npos);
        switch (name_case.answer) {
            case Answer::served:
                ASSERT_EQ(reply.frames.size(), 2u) << reply.response_text();
                EXPECT_EQ(test::text_of(reply.frames[1]), name_case.text);
                break;
            case Answer::denied:
                EXPECT_EQ(reply.response_text(), error_text("Access denied"));
                break;
            case Answer::missing:
                EXPECT_EQ(reply.response_text(), error_text("File not found"));
                break;
            case Answer::refused:
                EXPECT_EQ(reply.response_text(), error_text(name_case.text));
                break;
        }
    }
}

}  // namespace
}  // namespace zok
