/*
 * Sorts a reversed list of names with in_name_order and expects one exact sequence back, then
 * checks the ties directly. Runs of digits count as numbers and case does not separate names, so
 * a2 comes before a10 and A10b falls between a10 and a10c.
 */
#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "ui/name_order.h"

namespace zok {

class NameOrderTest : public QObject {
    Q_OBJECT

  private slots:
    void names_sort_as_they_are_read();
};

void NameOrderTest::names_sort_as_they_are_read() {
    // No two entries may be equivalent under the order: std::sort is not stable, so their places
    // would be left open. a01 and a1 both read as 1 and are parted by their bytes.
    const std::vector<std::string> expected{"",
                                            "a",
                                            "a01.txt",
                                            "a1.txt",
                                            "a2.txt",
                                            "a10.txt",
                                            "A10b.txt",
                                            "a10c.txt",
                                            "b",
                                            "img 9.jpg",
                                            "img 10.jpg",
                                            "photo/1.jpg",
                                            "photo/12.jpg",
                                            "zz",
                                            "写真/夏休み 2.jpg",
                                            "写真/夏休み 10.jpg"};
    std::vector<std::string> names = expected;
    std::reverse(names.begin(), names.end());
    std::sort(names.begin(), names.end(), in_name_order);
    QCOMPARE(names, expected);
    // A strict order: nothing comes before itself, and equal readings part
    // by their bytes.
    QVERIFY(!in_name_order("a1", "a1"));
    // The != demands that exactly one direction is true; both or neither would break what
    // std::sort relies on.
    QVERIFY(in_name_order("a01", "a1") != in_name_order("a1", "a01"));
    QVERIFY(in_name_order("A", "a") != in_name_order("a", "A"));
}

}  // namespace zok

QTEST_MAIN(zok::NameOrderTest)
#include "name_order_test.moc"
