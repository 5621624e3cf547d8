// The client tab's peer search, which lasts ten seconds per press, on loopback.
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <set>

#include "discovery/local_network_discovery.h"
#include "ui/client_fixtures.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

using test::ClientWindow;

std::set<QString> rows_of(QListWidget* list) {
    std::set<QString> rows;
    for (int row = 0; row < list->count(); ++row) rows.insert(list->item(row)->text());
    return rows;
}

}  // namespace

class ClientTabSlowTest : public QObject {
    Q_OBJECT

  private slots:
    void peer_search_lists_each_server_once_per_search();
};

void ClientTabSlowTest::peer_search_lists_each_server_once_per_search() {
    ClientWindow shown;
    ClientTab& tab = shown.tab;
    QListWidget* peers = tab.peer_listbox();
    const QString with_public = QStringLiteral("LAN: 127.0.0.1:4321 | 外部: 203.0.113.5:40000");
    const QString lan_only = QStringLiteral("LAN: 127.0.0.1:4322");
    const std::set<QString> both{with_public, lan_only};

    QElapsedTimer first_press;
    first_press.start();
    tab.search_button()->click();
    QCOMPARE(shown.status(), QStringLiteral(" ピアを検索中..."));
    // Announcing from now on, every 5 seconds: each server is heard twice
    // within the first 7 seconds.
    QTest::qWait(1000);
    LocalNetworkDiscovery announcing(shown.discovery_port, "127.0.0.1");
    announcing.start_broadcast(4321, {std::string("203.0.113.5"), 40000});
    LocalNetworkDiscovery lan_announcing(shown.discovery_port, "127.0.0.1");
    lan_announcing.start_broadcast(4322, {});
    QTRY_COMPARE_WITH_TIMEOUT(rows_of(peers), both, 6000);
    QVERIFY(shown.status().startsWith(QStringLiteral(" ピア発見: 127.0.0.1:432")));
    QTest::qWait(static_cast<int>(7000 - first_press.elapsed()));
    QCOMPARE(peers->count(), 2);

    // The address each announcement came from is filled in; the public one
    // is only shown.
    peers->setCurrentRow(peers->row(peers->findItems(with_public, Qt::MatchExactly).first()));
    tab.on_peer_double_click();
    QCOMPARE(tab.global_ip_entry()->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(tab.global_port_entry()->text(), QStringLiteral("4321"));
    peers->setCurrentRow(peers->row(peers->findItems(lan_only, Qt::MatchExactly).first()));
    tab.on_peer_double_click();
    QCOMPARE(tab.global_ip_entry()->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(tab.global_port_entry()->text(), QStringLiteral("4322"));

    // Ten seconds after the press the search ends.
    QTRY_COMPARE_WITH_TIMEOUT(shown.status(), QStringLiteral(" 検索完了"), 15000);
    QVERIFY2(first_press.elapsed() >= 9500 && first_press.elapsed() < 13000,
             qPrintable(QString::number(first_press.elapsed())));
    QCOMPARE(peers->count(), 2);

    // A second search lists the same servers again.
    QElapsedTimer second_press;
    second_press.start();
    tab.search_button()->click();
    QCOMPARE(peers->count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(rows_of(peers), both, 7000);

    // A third press before the second one's ten seconds are up: the second
    // press's timer still ends the listening then, and each press sets the
    // end of the search ten seconds after itself.
    QElapsedTimer third_press;
    third_press.start();
    tab.search_button()->click();
    QCOMPARE(peers->count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(shown.status(), QStringLiteral(" 検索完了"), 15000);
    QVERIFY2(second_press.elapsed() >= 9500 && second_press.elapsed() < 13000,
             qPrintable(QString::number(second_press.elapsed())));
    QElapsedTimer since_end;
    since_end.start();
    const int heard = peers->count();
    shown.window.set_status(QStringLiteral(" 待機"));
    QTRY_COMPARE_WITH_TIMEOUT(shown.status(), QStringLiteral(" 検索完了"), 15000);
    QVERIFY2(third_press.elapsed() >= 9500 && third_press.elapsed() < 13000,
             qPrintable(QString::number(third_press.elapsed())));
    // Nothing is heard once the listening ended, though the servers go on
    // announcing every 5 seconds.
    QTest::qWait(static_cast<int>(5500 - since_end.elapsed()));
    QCOMPARE(peers->count(), heard);
}

}  // namespace zok

QTEST_MAIN(zok::ClientTabSlowTest)
#include "client_tab_slow_test.moc"
