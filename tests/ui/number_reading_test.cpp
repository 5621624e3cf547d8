/*
 * Feeds read_whole_number two tables of texts: those it must turn into a given value, and those
 * for which it must return an empty optional. Qt Test pairs each test with the function of the
 * same name ending in _data and runs the test once per row. Together the tables draw the line
 * between lenient spelling, such as blanks, signs, single underscores and digits of other scripts,
 * and texts that are no whole number in the range of long long.
 */
#include <QTest>

#include "ui/number_reading.h"

namespace zok {

class NumberReadingTest : public QObject {
    Q_OBJECT

  private slots:
    void reads_whole_numbers_leniently_data();
    void reads_whole_numbers_leniently();
    void refuses_what_is_not_a_whole_number_data();
    void refuses_what_is_not_a_whole_number();
};

void NumberReadingTest::reads_whole_numbers_leniently_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qlonglong>("value");
    QTest::newRow("plain") << QStringLiteral("9999") << 9999LL;
    QTest::newRow("blanks around") << QStringLiteral(" 42 ") << 42LL;
    QTest::newRow("tabs and line feeds") << QStringLiteral("\t7\n") << 7LL;
    QTest::newRow("ideographic spaces") << QStringLiteral("\u3000８\u3000") << 8LL;
    QTest::newRow("plus") << QStringLiteral("+7") << 7LL;
    QTest::newRow("minus") << QStringLiteral("-3") << -3LL;
    QTest::newRow("minus zero") << QStringLiteral("-0") << 0LL;
    QTest::newRow("leading zeros") << QStringLiteral("007") << 7LL;
    // An underscore is accepted singly and between two digits; the refused table holds the
    // doubled, leading and trailing cases.
    QTest::newRow("underscore") << QStringLiteral("1_000") << 1000LL;
    QTest::newRow("several underscores") << QStringLiteral("6_5_5_3_5") << 65535LL;
    QTest::newRow("full-width") << QStringLiteral("１２３") << 123LL;
    QTest::newRow("full-width with sign and blanks") << QStringLiteral(" -９９ ") << -99LL;
    QTest::newRow("Arabic-Indic") << QStringLiteral("\u0664\u0662") << 42LL;
    QTest::newRow("Devanagari") << QStringLiteral("\u096A\u0968") << 42LL;
    // Each digit is read by its own value, whatever its script: 1, 2 and 3 from three scripts give
    // 123.
    QTest::newRow("mixed scripts") << QStringLiteral("1２\u0663") << 123LL;
    // These digits, 9 and 0, take two UTF-16 units each, so the QString has size 4. Reading it
    // unit by unit would find no digit.
    QTest::newRow("beyond the basic plane")
        << QString::fromUcs4(U"\U0001D7D7\U0001D7CE", 2) << 90LL;
    QTest::newRow("largest") << QStringLiteral("9223372036854775807") << 9223372036854775807LL;
    // Written as a subtraction because 9223372036854775808 does not fit in long long before the
    // minus is applied.
    QTest::newRow("lowest") << QStringLiteral("-9223372036854775808")
                            << (-9223372036854775807LL - 1);
}

void NumberReadingTest::reads_whole_numbers_leniently() {
    QFETCH(QString, text);
    QFETCH(qlonglong, value);
    const std::optional<long long> read = read_whole_number(text);
    // Must come before the dereference below, which is undefined for an empty optional.
    QVERIFY(read.has_value());
    QCOMPARE(*read, value);
}

void NumberReadingTest::refuses_what_is_not_a_whole_number_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("blanks only") << QStringLiteral("   ");
    QTest::newRow("sign only") << QStringLiteral("+");
    QTest::newRow("two signs") << QStringLiteral("+-1");
    QTest::newRow("blank after sign") << QStringLiteral(" + 1");
    QTest::newRow("blank inside") << QStringLiteral("1 2");
    QTest::newRow("double underscore") << QStringLiteral("1__0");
    QTest::newRow("leading underscore") << QStringLiteral("_1");
    QTest::newRow("trailing underscore") << QStringLiteral("1_");
    QTest::newRow("underscore after sign") << QStringLiteral("-_1");
    QTest::newRow("underscore only") << QStringLiteral("_");
    QTest::newRow("decimal point") << QStringLiteral("1.5");
    QTest::newRow("hexadecimal") << QStringLiteral("0x10");
    QTest::newRow("exponent") << QStringLiteral("1e3");
    // This character and the two after it stand for numbers in Unicode or in writing, yet they are
    // not decimal digits, and that is what counts here.
    QTest::newRow("superscript digit") << QStringLiteral("\u00B2");
    QTest::newRow("roman numeral") << QStringLiteral("\u216B");
    QTest::newRow("ideograph") << QStringLiteral("\u4E00");
    QTest::newRow("letters") << QStringLiteral("port");
    // One past the largest value, and the next row one below the lowest: overflow has to refuse,
    // not wrap or clamp.
    QTest::newRow("too large") << QStringLiteral("9223372036854775808");
    QTest::newRow("too low") << QStringLiteral("-9223372036854775809");
}

void NumberReadingTest::refuses_what_is_not_a_whole_number() {
    QFETCH(QString, text);
    QVERIFY(!read_whole_number(text).has_value());
}

}  // namespace zok

// Strings alone are handled, so no application object is created.
QTEST_APPLESS_MAIN(zok::NumberReadingTest)
#include "number_reading_test.moc"
