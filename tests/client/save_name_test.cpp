/*
 * Checks the pure text rules that turn a received name into folders and a file name, or refuse it.
 * save_name takes a layout and a rule set: the flat layout keeps only the last part, the tree
 * layout keeps them all, and the Windows rules refuse more than the POSIX ones. A table gives the
 * expected result for the four combinations, and one loop runs each row through them. Separate
 * tests cover the size bounds, which apply before the layout can drop anything, and the detection
 * of hidden names.
 */
#include "client/save_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zok {
namespace {

using namespace std::string_literals;

// Stands for an empty result in the table, so refusals and accepted paths can be compared as plain
// strings. No name in the table lands as this text.
constexpr const char* REFUSED = "<refused>";

std::string shown(const std::optional<SaveName>& name) {
    if (!name) return REFUSED;
    std::string path;
    // Folders a and b with file c.txt give "a/b/c.txt". In a flat result the folder list has to be
    // empty, since any folder left in it would show up here and fail the comparison.
    for (const std::string& folder : name->folders) path += folder + "/";
    return path + name->file;
}

// Where each name lands under the save folder, by layout and rules.
struct NameCase {
    // A std::string rather than a C string, because some names hold a NUL byte. Those rows need
    // the s suffix, without which the literal would end at the NUL and test just "a".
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

// Flat results judge only the last part, tree results every part. For "C:\\evil.txt" the flat
// layout drops "C:" and gives "evil.txt" under both rules. As a tree, POSIX keeps "C:" as an
// ordinary folder while Windows refuses the name. For "a/D:b.txt" the colon is in the last part,
// so Windows refuses both layouts. The near misses towards the end, such as "COM0", "LPT10.txt"
// and "x.con", guard against matching device names too broadly.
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
    // Device names Windows also knows, and a device name before spaces.
    {"CONIN$", "CONIN$", "CONIN$", REFUSED, REFUSED},
    {"conout$.log", "conout$.log", "conout$.log", REFUSED, REFUSED},
    {"COM\u00b9", "COM\u00b9", "COM\u00b9", REFUSED, REFUSED},
    {"lpt\u00b3.txt", "lpt\u00b3.txt", "lpt\u00b3.txt", REFUSED, REFUSED},
    {"CON .txt", "CON .txt", "CON .txt", REFUSED, REFUSED},
    // In any folder part, not only the last.
    {"a/CONIN$/x.txt", "x.txt", "a/CONIN$/x.txt", "x.txt", REFUSED},
    {"Com\u00b2/b/x.txt", "x.txt", "Com\u00b2/b/x.txt", "x.txt", REFUSED},
    {"a/aux .x/x.txt", "x.txt", "a/aux .x/x.txt", "x.txt", REFUSED},
    everywhere("COM\u2074", "COM\u2074", "COM\u2074"),
    everywhere("CONIN", "CONIN", "CONIN"),
    everywhere("COM0", "COM0", "COM0"),
    everywhere("LPT10.txt", "LPT10.txt", "LPT10.txt"),
    everywhere("CONSOLE.txt", "CONSOLE.txt", "CONSOLE.txt"),
    everywhere("icon.txt", "icon.txt", "icon.txt"),
    everywhere("x.con", "x.con", "x.con"),
};

// Joins with "/" between parts and none at the ends: "d" three times gives "d/d/d". The length is
// times * part.size() + times - 1, and zero times gives an empty name.
std::string repeated(const std::string& part, std::size_t times) {
    std::string name;
    for (std::size_t i = 0; i < times; ++i) name += (i > 0 ? "/" : "") + part;
    return name;
}

// Bounds on a name's bytes, its parts and each part's bytes, up to the limit
// and one past it, whatever the layout: a flat name that keeps only its last
// part is refused all the same.
TEST(SaveName, NamesBeyondTheirBoundsAreRefusedInEveryLayout) {
    const std::string longest_part(MAX_NAME_PART_BYTES, 'p');
    // 17 parts of 240 bytes and their separators.
    const std::string longest_name = repeated(std::string(240, 'p'), 17);
    // 17 * 240 + 16 separators = 4096 bytes. Should the limit change, this stops the test here,
    // since the cases below rely on the name being exactly at the limit and one added byte being
    // over it.
    ASSERT_EQ(longest_name.size(), MAX_NAME_BYTES);
    // The third case puts the overlong part in the middle, where the flat layout would discard it,
    // to show that it is still measured. The 20000 parts come to 39999 bytes, which breaks the
    // part count and the total size together.
    const struct {
        std::string name;
        bool kept;
    } cases[] = {
        {longest_part, true},
        {longest_part + "p", false},
        {"a/" + longest_part + "p/b.txt", false},
        {repeated("d", MAX_NAME_PARTS), true},
        {repeated("d", MAX_NAME_PARTS + 1), false},
        {repeated("d", 20000), false},
        {longest_name, true},
        {longest_name + "x", false},
    };
    for (const auto& c : cases) {
        // The trace gives the length instead of the name, which can run to thousands of bytes.
        SCOPED_TRACE(std::to_string(c.name.size()) + " bytes");
        for (const NameLayout layout : {NameLayout::flat, NameLayout::tree}) {
            for (const NameRules rules : {NameRules::posix, NameRules::windows}) {
                // The bounds must give the same answer in all four combinations, so a failure in
                // just one points to a check made after the layout or rules were applied.
                EXPECT_EQ(save_name(c.name, layout, rules).has_value(), c.kept);
            }
        }
    }
}

// Only the start of a part counts: "a.b/c.d" has dots inside its parts and is not hidden, while
// "a/.git/config" is hidden because of a folder in the middle.
TEST(SaveName, HiddenWhenTheFileOrAFolderBeginsWithADot) {
    const struct {
        std::string name;
        bool hidden;
    } cases[] = {
        {".bashrc", true},
        {".ssh/authorized_keys", true},
        {".config/autostart/update-helper.desktop", true},
        {"a/.git/config", true},
        {"a/b/.hidden", true},
        {"notes.txt", false},
        {"a.b/c.d", false},
        {"...txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SaveName> name = save_name(c.name, NameLayout::tree);
        // Stops before the dereference below if a name is refused, which would otherwise read an
        // empty optional.
        ASSERT_TRUE(name);
        EXPECT_EQ(is_hidden(*name), c.hidden);
    }
    // Hiddenness is judged on what is kept, not on the received name: the flat layout drops
    // ".config", which leaves only "visible.txt".
    EXPECT_FALSE(is_hidden(*save_name(".config/visible.txt", NameLayout::flat)));
}

TEST(SaveName, EveryRuleOnEverySystem) {
    for (const NameCase& c : NAMES) {
        SCOPED_TRACE("name: \"" + c.name + "\"");
        // Both rule sets are passed explicitly, so the Windows column is also checked on other
        // systems and the POSIX column on Windows.
        EXPECT_EQ(shown(save_name(c.name, NameLayout::flat, NameRules::posix)), c.flat_posix);
        EXPECT_EQ(shown(save_name(c.name, NameLayout::tree, NameRules::posix)), c.tree_posix);
        EXPECT_EQ(shown(save_name(c.name, NameLayout::flat, NameRules::windows)), c.flat_windows);
        EXPECT_EQ(shown(save_name(c.name, NameLayout::tree, NameRules::windows)), c.tree_windows);
    }
}

}  // namespace
}  // namespace zok
