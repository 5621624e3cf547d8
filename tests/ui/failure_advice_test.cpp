/*
 * Checks the advice that failure_advice gives for a failure described by a kind and a text. A
 * table supplies both, plus the words the advice should begin with, and Qt Test runs the test body
 * once per row.
 */
#include <QTest>

#include "ui/failure_advice.h"

namespace zok {

class FailureAdviceTest : public QObject {
    Q_OBJECT

  private slots:
    void says_what_a_failure_means_data();
    void says_what_a_failure_means();
};

void FailureAdviceTest::says_what_a_failure_means_data() {
    // QFETCH finds these columns by name and type, so a change here must be repeated in the test
    // body.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("advice_begins");
    const QString not_answering = QStringLiteral("このアドレスでZOKサーバーが応答しません。");
    // The rows of kind "Exception" differ only in their text, so the text must select the advice.
    QTest::newRow("wrong password") << "Exception"
                                    << "Unauthorized" << QStringLiteral("パスワードが違います。");
    QTest::newRow("blocked") << "Exception"
                             << "IP Blocked"
                             << QStringLiteral("パスワードを続けて間違えたため、IPブロック");
    QTest::newRow("gone file") << "Exception"
                               << "File not found"
                               << QStringLiteral("サーバーにそのファイルがありません。");
    // An empty last column means that no advice at all is expected.
    QTest::newRow("another server message") << "Exception"
                                            << "Unknown command" << QString();
    // Each kind doubles as its row's name, so a failed run shows which one broke.
    for (const char* kind : {"ConnectionRefusedError", "TimeoutError", "ConnectionError",
                             "ConnectionResetError", "ConnectionAbortedError", "BrokenPipeError"}) {
        QTest::newRow(kind) << kind << "x" << not_answering;
    }
    QTest::newRow("unknown name") << "gaierror"
                                  << "x" << QStringLiteral("アドレスが見つかりません。");
    for (const char* kind : {"ValueError", "TypeError", "KeyError", "JSONDecodeError",
                             "UnicodeDecodeError", "RecursionError"}) {
        QTest::newRow(kind) << kind << "x" << QStringLiteral("サーバーの応答が読めません。");
    }
    QTest::newRow("anything else") << "OSError"
                                   << "x" << QString();
}

void FailureAdviceTest::says_what_a_failure_means() {
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QString, advice_begins);
    const QString advice = failure_advice({kind.toStdString(), text.toStdString()});
    // Needs its own branch because every string starts with an empty one, so startsWith would
    // accept any advice.
    if (advice_begins.isEmpty()) {
        QVERIFY(advice.isEmpty());
    } else {
        QVERIFY2(advice.startsWith(advice_begins), qPrintable(advice));
        // Advice must stay on one line.
        QVERIFY(!advice.contains(QLatin1Char('\n')));
    }
}

}  // namespace zok

QTEST_MAIN(zok::FailureAdviceTest)
#include "failure_advice_test.moc"
