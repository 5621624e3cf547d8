// The whole program: one window shares a folder through the stand-in tunnel
// agent, another fetches all of it through the forwarded port.
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpression>
#include <QTest>
#include <string>

#include "client/test_data.h"
#include "support/loopback.h"
#include "support/temp_folder.h"
#include "ui/client_fixtures.h"
#include "ui/server_tab_fixture.h"
#include "ui/win98_button.h"

namespace zok {

class EndToEndSlowTest : public QObject {
    Q_OBJECT

  private slots:
    void a_shared_tree_arrives_byte_for_byte();
};

void EndToEndSlowTest::a_shared_tree_arrives_byte_for_byte() {
    test::TempFolder share;
    share.write("empty.txt", "");
    // Across several of the client's pieces, and not a whole number of them.
    share.write("sub/deeper/big.bin", test::text_of(test::pattern_bytes(1024 * 1024 + 1)));
    share.write("資料/メモ.txt", "共有するメモ\n");
    test::TempFolder save;

    test::TabWindow serving({.agent = test::fake_agent({"--late", "1"})});
    serving.fill(QString::fromStdString(share.path().string()), QStringLiteral("secret"),
                 QString::number(test::free_tcp_and_udp_port()));
    QVERIFY(serving.start() != nullptr);
    // The address the server's user hands on, from the status bar.
    static const QRegularExpression announced(
        QStringLiteral("^ サーバー起動 \\| 外部接続アドレス: ([^:]+):(\\d+) "
                       "\\(お客様へ伝えてください\\)$"));
    QTRY_VERIFY_WITH_TIMEOUT(announced.match(serving.status()).hasMatch(), 30000);
    const QRegularExpressionMatch address = announced.match(serving.status());
    QVERIFY(address.captured(2) != serving.tab().port_entry()->text());

    // The agent forwards TCP only: nobody answers the punches, and every
    // request connects alongside its first one.
    test::ClientWindow fetching;
    fetching.fill(address.captured(1), address.captured(2), QStringLiteral("secret"), true);
    QVERIFY(fetching.run(fetching.tab.connect_button()));
    QCOMPARE(fetching.status(), QStringLiteral(" 接続成功: 3ファイル"));
    QCOMPARE(fetching.tab.file_listbox()->count(), 3);

    fetching.dialogs->calls.clear();
    fetching.tab.save_entry()->setText(QString::fromStdString(save.path().string()));
    QVERIFY(fetching.run(fetching.tab.download_all_button()));

    QCOMPARE(fetching.status(), QStringLiteral(" 全DL完了: 3成功 0失敗"));
    QCOMPARE(fetching.dialogs->calls.back().text,
             QStringLiteral("全ファイルDL完了\n\n成功: 3\n失敗: 0\n\n保存先: ") +
                 QString::fromStdString(save.path().string()));
    QVERIFY(test::tree_of(save.path()) == test::tree_of(share.path()));
    QTRY_COMPARE_WITH_TIMEOUT(
        serving.log_messages().filter(QRegularExpression(QStringLiteral("^\\[送信\\] "))).size(), 3,
        10000);
}

}  // namespace zok

QTEST_MAIN(zok::EndToEndSlowTest)
#include "end_to_end_slow_test.moc"
