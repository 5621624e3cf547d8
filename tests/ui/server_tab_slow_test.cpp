// The server tab through whole start-ups with the stand-in tunnel agent.
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <optional>
#include <string>

#include "base/failure.h"
#include "client/p2p_client.h"
#include "nat/udp_peer.h"
#include "net/socket.h"
#include "support/bytes_text.h"
#include "support/child_pids.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

#include "ui/server_tab_fixture.h"
#include "ui/win98_button.h"

namespace zok {

namespace {

using test::TabWindow;

const QString TUNNEL_ERROR =
    QStringLiteral("[エラー] ngrokトンネル開始に失敗したため、サーバーを起動できませんでした。");

struct AnnouncedAddress {
    std::string host;
    int port = 0;
};

// What the status bar tells the user to hand on.
std::optional<AnnouncedAddress> public_address_in(const QString& status) {
    static const QRegularExpression serving(
        QStringLiteral("^ サーバー起動 \\| 外部接続アドレス: ([^:]+):(\\d+) "
                       "\\(お客様へ伝えてください\\)$"));
    const QRegularExpressionMatch match = serving.match(status);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return AnnouncedAddress{match.captured(1).toStdString(), match.captured(2).toInt()};
}

bool accepts_connections(std::uint16_t port) {
    try {
        Socket probe = Socket::tcp();
        probe.connect("127.0.0.1", port);
        return true;
    } catch (const Failure&) {
        return false;
    }
}

}  // namespace

class ServerTabSlowTest : public QObject {
    Q_OBJECT

  private slots:
    void shares_through_the_tunnel_stops_and_starts_again_on_the_same_port();
    void stop_while_the_tunnel_is_polled_keeps_the_log_in_the_status_bar();
    void stop_ends_the_announcements();
};

void ServerTabSlowTest::shares_through_the_tunnel_stops_and_starts_again_on_the_same_port() {
    test::TempFolder temp;
    temp.write("share/a.txt", "hello");
    std::string big(300 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    temp.write("share/sub/big.bin", big);
    TabWindow shown({.agent = test::fake_agent({"--late", "1"})});
    const std::uint16_t port = test::free_tcp_and_udp_port();
    shown.fill(QString::fromStdString((temp.path() / "share").string()), QStringLiteral("secret"),
               QString::number(port));

    QVERIFY(shown.start() != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(public_address_in(shown.status()).has_value(), 30000);
    const AnnouncedAddress address = *public_address_in(shown.status());
    QVERIFY(address.port != port);

    // Clients that know only what the status bar says, one per request as
    // the client tab makes them. The agent forwards TCP only, so no punch is
    // answered; each request connects alongside its first punch.
    const auto client = [&address] {
        return P2PClient(address.host, address.port, "secret", true, test::free_tcp_and_udp_port());
    };
    const Json listing = client().get_file_list();
    QVERIFY(listing.is_array());
    QCOMPARE(listing.size(), std::size_t{2});
    QCOMPARE(test::text_of(client().download_file("sub/big.bin")), big);
    QTRY_VERIFY_WITH_TIMEOUT(
        shown.log_messages().filter(QRegularExpression("^\\[送信\\] ")).size() == 1, 10000);
    // The status bar has moved on; the field still holds what to hand on.
    QVERIFY(!public_address_in(shown.status()).has_value());
    QCOMPARE(shown.tab().tunnel_address_entry()->text(),
             QStringLiteral("%1:%2").arg(QString::fromStdString(address.host)).arg(address.port));

    QTest::mouseClick(shown.tab().stop_btn(), Qt::LeftButton);

    QCOMPARE(test::child_pids(), std::vector<pid_t>{});
    QVERIFY(!accepts_connections(port));
    QVERIFY(!accepts_connections(static_cast<std::uint16_t>(address.port)));
    QCOMPARE(shown.status(), QStringLiteral(" サーバー停止"));
    QCOMPARE(shown.log_messages().last(), QStringLiteral("サーバー停止"));
    QCOMPARE(shown.tab().tunnel_address_entry()->text(), QStringLiteral("(未起動)"));

    // The same port at once, with a new server.
    QVERIFY(shown.start() != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(public_address_in(shown.status()).has_value(), 30000);
    P2PClient direct("127.0.0.1", port, "secret", true, test::free_tcp_and_udp_port());
    QCOMPARE(test::text_of(direct.download_file("a.txt")), std::string("hello"));
    shown.tab().stop_server();
    QCOMPARE(test::child_pids(), std::vector<pid_t>{});
    QVERIFY(!accepts_connections(port));
}

void ServerTabSlowTest::stop_while_the_tunnel_is_polled_keeps_the_log_in_the_status_bar() {
    test::TempFolder temp;
    TabWindow shown({.agent = test::fake_agent({"--mode", "neverup"})});
    shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
               QString::number(test::free_tcp_and_udp_port()));

    const std::shared_ptr<P2PServer> server = shown.start();
    QVERIFY(server != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!test::child_pids().empty(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        !shown.log_messages().filter(QRegularExpression("^\\[起動\\] ")).isEmpty(), 10000);

    shown.tab().stop_server();

    QCOMPARE(shown.status(), QStringLiteral(" サーバー停止"));
    QTRY_VERIFY_WITH_TIMEOUT(shown.log_messages().contains(TUNNEL_ERROR), 20000);
    const QStringList messages = shown.log_messages();
    QVERIFY(messages.indexOf(TUNNEL_ERROR) > messages.indexOf(QStringLiteral("サーバー停止")));
    // The outcome follows its log line and is left out.
    QTest::qWait(500);
    QCOMPARE(shown.status(), QStringLiteral(" ") + TUNNEL_ERROR);
    QCOMPARE(shown.tab().external_address_entry()->text(), QStringLiteral("(未取得)"));
    QCOMPARE(shown.tab().local_address_entry()->text(), QStringLiteral("(未起動)"));
    QCOMPARE(shown.tab().tunnel_address_entry()->text(), QStringLiteral("(未起動)"));
}

void ServerTabSlowTest::stop_ends_the_announcements() {
    test::UdpPeer lan;
    test::TempFolder temp;
    // Serving, since a failed start ends its announcements by itself.
    TabWindow shown({.agent = test::fake_agent(), .discovery_port = lan.port()});
    const auto start = [&] {
        shown.fill(QString::fromStdString(temp.path().string()), QStringLiteral("pw"),
                   QString::number(test::free_tcp_and_udp_port()));
        return shown.start() != nullptr;
    };

    QVERIFY(start());
    QTRY_VERIFY_WITH_TIMEOUT(!lan.received().empty(), 10000);
    shown.tab().stop_server();
    // Stopped at once, before or after their threads got to announcing.
    for (int round = 0; round < 10; ++round) {
        QVERIFY(start());
        shown.tab().stop_server();
    }
    // What went out before the stops has arrived by now.
    QTest::qWait(1000);
    const std::size_t heard = lan.received().size();

    // Announcers repeat every 5 seconds; none is left to.
    QTest::qWait(6500);
    QCOMPARE(lan.received().size(), heard);
}

}  // namespace zok

QTEST_MAIN(zok::ServerTabSlowTest)
#include "server_tab_slow_test.moc"
