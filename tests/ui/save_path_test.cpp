/*
 * Gives flat_destination and tree_destination the same names and compares the paths they build
 * below one save folder. The flat form keeps just the last part of a name, while the tree form
 * keeps the folders and therefore refuses more. Nothing is written to disk; the results are
 * compared as text.
 */
#include "ui/save_path.h"

#include <QTest>
#include <string>

namespace zok {

namespace {

const std::filesystem::path SAVE = "/save";

// Turns a refusal into a marker that no accepted result here can equal, since those start with the
// save folder. One text column can then hold both outcomes.
QString shown(const std::optional<std::filesystem::path>& path) {
    return path ? QString::fromStdString(path->string()) : QStringLiteral("<refused>");
}

}  // namespace

class SavePathTest : public QObject {
    Q_OBJECT

  private slots:
    void destinations_stay_in_the_save_folder_data();
    void destinations_stay_in_the_save_folder();
    void a_nul_character_is_refused();
};

void SavePathTest::destinations_stay_in_the_save_folder_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("flat");
    QTest::addColumn<QString>("tree");
    // Must match the marker that shown() returns.
    const QString refused = QStringLiteral("<refused>");
    QTest::newRow("plain") << "a.txt"
                           << "/save/a.txt"
                           << "/save/a.txt";
    QTest::newRow("subfolder") << "sub/b.txt"
                               << "/save/b.txt"
                               << "/save/sub/b.txt";
    // A backslash separates parts just as a slash does, also on systems where it is an ordinary
    // character in a file name.
    QTest::newRow("other separator") << "sub\\b.txt"
                                     << "/save/b.txt"
                                     << "/save/sub/b.txt";
    QTest::newRow("mixed separators") << "a\\b/c.txt"
                                      << "/save/c.txt"
                                      << "/save/a/b/c.txt";
    QTest::newRow("doubled separator") << "a//b.txt"
                                       << "/save/b.txt"
                                       << "/save/a/b.txt";
    QTest::newRow("spaces and Japanese") << "資料/メモ 1.txt"
                                         << "/save/メモ 1.txt"
                                         << "/save/資料/メモ 1.txt";
    // Dots matter when they make up the whole part; a..b and ...txt are ordinary names.
    QTest::newRow("dots inside a part") << "a..b/...txt"
                                        << "/save/...txt"
                                        << "/save/a..b/...txt";
    // The colon follows two characters, not a single letter at the start, so this is not taken for
    // a drive.
    QTest::newRow("colon later in a part") << "12:30 memo.txt"
                                           << "/save/12:30 memo.txt"
                                           << "/save/12:30 memo.txt";
    // The flat form drops the climbing part and keeps the file name; the tree form refuses the
    // name outright.
    QTest::newRow("climbs out") << "../evil.txt"
                                << "/save/evil.txt" << refused;
    QTest::newRow("climbs out later") << "a/../../evil.txt"
                                      << "/save/evil.txt" << refused;
    // Refused although it would end up inside the save folder: a dot dot part is not resolved
    // first.
    QTest::newRow("climbs out and back") << "a/../b.txt"
                                         << "/save/b.txt" << refused;
    QTest::newRow("climbs with backslashes") << "..\\..\\evil.txt"
                                             << "/save/evil.txt" << refused;
    QTest::newRow("current folder part") << "./a.txt"
                                         << "/save/a.txt" << refused;
    QTest::newRow("absolute") << "/etc/passwd"
                              << "/save/passwd" << refused;
    QTest::newRow("absolute with backslash") << "\\Windows\\win.ini"
                                             << "/save/win.ini" << refused;
    QTest::newRow("network share") << "\\\\host\\share\\x.txt"
                                   << "/save/x.txt" << refused;
    // Here the drive is a part of its own, which the flat form drops. In the next row it clings to
    // the last part, so both forms refuse.
    QTest::newRow("drive and backslash") << "C:\\evil.txt"
                                         << "/save/evil.txt" << refused;
    QTest::newRow("drive-relative") << "c:evil.txt" << refused << refused;
    QTest::newRow("drive alone") << "C:" << refused << refused;
    QTest::newRow("drive later") << "a/D:b.txt" << refused << refused;
    QTest::newRow("empty") << "" << refused << refused;
    // After the last separator nothing is left to name a file, so the flat form has nothing to
    // keep either.
    QTest::newRow("folder") << "sub/" << refused << refused;
    QTest::newRow("dot") << "." << refused << refused;
    QTest::newRow("dot dot") << ".." << refused << refused;
    QTest::newRow("ends in dot dot") << "a/.." << refused << refused;
    QTest::newRow("ends in dot") << "a\\." << refused << refused;
}

void SavePathTest::destinations_stay_in_the_save_folder() {
    QFETCH(QString, name);
    QFETCH(QString, flat);
    QFETCH(QString, tree);
    QCOMPARE(shown(flat_destination(SAVE, name.toStdString())), flat);
    QCOMPARE(shown(tree_destination(SAVE, name.toStdString())), tree);
}

void SavePathTest::a_nul_character_is_refused() {
    // The length is given because construction from the literal alone would stop at the NUL and
    // leave "a". The 7 counts the NUL as one character.
    const std::string name("a\0b.txt", 7);
    QVERIFY(!flat_destination(SAVE, name));
    QVERIFY(!tree_destination(SAVE, "sub/" + name));
    QVERIFY(tree_destination(SAVE, std::string("a\0b/c.txt", 9)) == std::nullopt);
    // The flat form looks at the last part alone, and here the NUL sits in the folder that it
    // drops. The tree form above keeps that folder and so refuses the same name.
    QCOMPARE(shown(flat_destination(SAVE, std::string("a\0b/c.txt", 9))),
             QStringLiteral("/save/c.txt"));
}

}  // namespace zok

QTEST_MAIN(zok::SavePathTest)
#include "save_path_test.moc"
