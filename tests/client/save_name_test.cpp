#include "client/save_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok {
namespace {

using namespace std::string_literals;

constexpr const char* REFUSED = "<refused>";

std::string shown(const std::optional<SaveName>& name) {
    if (!name) return REFUSED;
    std::string path;
    for (const std::string& folder : name->folders) path += folder + "/";
    return path + name->file;
}

// Where each name lands under the save folder, by layout and rules.
struct NameCase {
    std::string name;
    std::string flat_posix;
    std::string tree_posix;
    std::string flat_windows;
    std::string tree_windows;
};

// A name that lands the same way under both rules.
NameCase everywhere(std::string name, std::string flat, std::string tree) {
    return {std::move(name), flat, tree, flat, tree};
}

const std::vector<NameCase> NAMES = {
    everywhere("a.txt", "a.txt", "a.txt"),
    everywhere("sub/b.txt", "b.txt", "sub/b.txt"),
    everywhere("sub\\b.txt", "b.txt", "sub/b.txt"),
    everywhere("a\\b/c.txt", "c.txt", "a/b/c.txt"),
    everywhere("資料/メモ 1.txt", "メモ 1.txt", "資料/メモ 1.txt"),
    everywhere("a..b/...txt", "...txt", "a..b/...txt"),
    everywhere(" lead/ space.txt", " space.txt", " lead/ space.txt"),
    // Characters that only the window takes care of.
    everywhere("\u202Etxt.exe", "\u202Etxt.exe", "\u202Etxt.exe"),
    everywhere("next\u0085line.txt", "next\u0085line.txt", "next\u0085line.txt"),
    // Empty parts.
    everywhere("", REFUSED, REFUSED),
    everywhere("sub/", REFUSED, REFUSED),
    everywhere("a//b.txt", "b.txt", REFUSED),
    everywhere("a\\/b.txt", "b.txt", REFUSED),
    everywhere("/etc/passwd", "passwd", REFUSED),
    everywhere("\\Windows\\win.ini", "win.ini", REFUSED),
    everywhere("\\\\host\\share\\x.txt", "x.txt", REFUSED),
    // Dot parts.
    everywhere(".", REFUSED, REFUSED),
    everywhere("..", REFUSED, REFUSED),
    everywhere("a/..", REFUSED, REFUSED),
    everywhere("a\\.", REFUSED, REFUSED),
    everywhere("./a.txt", "a.txt", REFUSED),
    everywhere("../evil.txt", "evil.txt", REFUSED),
    everywhere("a/../../evil.txt", "evil.txt", REFUSED),
    everywhere("a/../b.txt", "b.txt", REFUSED),
    everywhere("..\\..\\evil.txt", "evil.txt", REFUSED),
    // Control characters, NUL included.
    everywhere("a\0b.txt"s, REFUSED, REFUSED),
    everywhere("a\0b/c.txt"s, "c.txt", REFUSED),
    everywhere("tab\there.txt", REFUSED, REFUSED),
    everywhere("\x1b[31mred.txt", REFUSED, REFUSED),
    everywhere("line\n/x.txt", "x.txt", REFUSED),
    everywhere("del\x7f.txt", REFUSED, REFUSED),
    everywhere("unit\x1f.txt", REFUSED, REFUSED),
    // Colons: a drive or a stream on Windows, a plain character elsewhere.
    {"12:30 meeting.txt", "12:30 meeting.txt", "12:30 meeting.txt", REFUSED, REFUSED},
    {"c:name", "c:name", "c:name", REFUSED, REFUSED},
    {"C:", "C:", "C:", REFUSED, REFUSED},
    {"C:\\evil.txt", "evil.txt", "C:/evil.txt", "evil.txt", REFUSED},
    {"a/D:b.txt", "D:b.txt", "a/D:b.txt", REFUSED, REFUSED},
    {"a:stream", "a:stream", "a:stream", REFUSED, REFUSED},
    // Trailing dots and spaces, which Windows drops.
    {"name.", "name.", "name.", REFUSED, REFUSED},
    {"name ", "name ", "name ", REFUSED, REFUSED},
    {"name. ", "name. ", "name. ", REFUSED, REFUSED},
    {"dir./x.txt", "x.txt", "dir./x.txt", "x.txt", REFUSED},
    {"dir /x.txt", "x.txt", "dir /x.txt", "x.txt", REFUSED},
    // Device names, in any case and with any extension.
    {"CON", "CON", "CON", REFUSED, REFUSED},
    {"con.txt", "con.txt", "con.txt", REFUSED, REFUSED},
    {"Lpt1.tar.gz", "Lpt1.tar.gz", "Lpt1.tar.gz", REFUSED, REFUSED},
    {"sub/aux", "aux", "sub/aux", REFUSED, REFUSED},
    {"prn.", "prn.", "prn.", REFUSED, REFUSED},
    {"nul/x.txt", "x.txt", "nul/x.txt", "x.txt", REFUSED},
    {"com9.log", "com9.log", "com9.log", REFUSED, REFUSED},
    {"LPT9", "LPT9", "LPT9", REFUSED, REFUSED},
    everywhere("COM0", "COM0", "COM0"),
    everywhere("LPT10.txt", "LPT10.txt", "LPT10.txt"),
    everywhere("CONSOLE.txt", "CONSOLE.txt", "CONSOLE.txt"),
    everywhere("icon.txt", "icon.txt", "icon.txt"),
    everywhere("x.con", "x.con", "x.con"),
};

TEST(SaveName, EveryRuleOnEverySystem) {
    for (const NameCase& c : NAMES) {
        SCOPED_TRACE("name: \"" + c.name + "\"");
        EXPECT_EQ(shown(save_name(c.name, NameLayout::flat, NameRules::posix)), c.flat_posix);
        EXPECT_EQ(shown(save_name(c.name, NameLayout::tree, NameRules::posix)), c.tree_posix);
        EXPECT_EQ(shown(save_name(c.name, NameLayout::flat, NameRules::windows)), c.flat_windows);
        EXPECT_EQ(shown(save_name(c.name, NameLayout::tree, NameRules::windows)), c.tree_windows);
    }
}

}  // namespace
}  // namespace zok
