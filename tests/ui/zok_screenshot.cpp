// Renders the main window to a PNG: zok_screenshot OUTPUT.png [TAB_INDEX]
//
// Both tabs are shown at work, with no dialog that could wait for a click.
// The server tab (index 0) shares a folder through the stand-in tunnel agent,
// after a STUN stand-in on loopback has answered. The client tab (index 1)
// has heard a server on the LAN, holds the listing of a folder that a real
// server on loopback shares through the stand-in tunnel agent, and is
// downloading two of its files from a scripted server that sends slowly.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "discovery/local_network_discovery.h"
#include "nat/stun_messages.h"
#include "nat/udp_peer.h"
#include "protocol/frame.h"
#include "support/loopback.h"
#include "support/temp_folder.h"
#include "ui/client_fixtures.h"
#include "ui/recording_dialogs.h"
#include "ui/server_tab.h"
#include "ui/server_tab_fixture.h"
#include "ui/win98_button.h"
#include "ui/zok_app.h"

namespace {

// The size the window is drawn at; its own when not valid.
QSize window_size;

// Grabs the window once it has been laid out and painted; 0 when saved.
int save_when_painted(QApplication& application, QWidget& window, const QString& output) {
    if (window_size.isValid()) window.resize(window_size);
    int result = 1;
    QTimer::singleShot(500, &window, [&] {
        if (window.grab().save(output, "PNG")) {
            result = 0;
        } else {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
        }
        application.quit();
    });
    application.exec();
    return result;
}

int server_tab_at_work(QApplication& application, const QString& output) {
    zok::test::TempFolder temp;
    temp.write("共有/資料/見積書.pdf", "b");
    temp.write("共有/写真/夏休み 001.jpg", "c");
    // A STUN stand-in that answers with an address kept for documentation.
    zok::test::UdpPeer stun([](const zok::Datagram& request) {
        return std::vector<zok::Bytes>{
            zok::test::success_for(request.data, {"203.0.113.25", 41234})};
    });
    zok::test::UdpPeer lan;
    zok::ZOKApp window({.dialogs = std::make_shared<zok::test::RecordingDialogs>(),
                        .discovery_port = lan.port(),
                        .discovery_destination = "127.0.0.1",
                        .server_tab = {.stun_servers = {{"127.0.0.1", stun.port()}},
                                       .local_ip_probe = {"127.0.0.1", 9},
                                       .tunnel_agent = zok::test::fake_agent()}});
    zok::ServerTab& tab = *window.server_tab();
    tab.folder_entry()->setText(QString::fromStdString((temp.path() / "共有").string()));
    tab.password_entry()->setText(QStringLiteral("secret"));
    tab.port_entry()->setText(QString::number(zok::test::free_tcp_and_udp_port()));
    window.show();

    tab.start_btn()->click();
    if (!zok::test::wait_for(
            [&] {
                QApplication::processEvents();
                return tab.copy_tunnel_button()->isEnabled();
            },
            std::chrono::seconds(20))) {
        std::fprintf(stderr, "the tunnel did not come up\n");
        return 1;
    }
    return save_when_painted(application, window, output);
}

int client_tab_at_work(QApplication& application, const QString& output) {
    zok::test::ServedFolder served("secret", true);
    zok::test::TempFolder downloads;
    served.write("資料/議事録 4月.txt", std::string(48 * 1024, 'a'));
    served.write("資料/見積書.pdf", std::string(1300 * 1024, 'b'));
    served.write("写真/夏休み 001.jpg", std::string(2560 * 1024, 'c'));
    served.write("写真/夏休み 002.jpg", std::string(2310 * 1024, 'd'));
    served.write("readme.txt", std::string(2 * 1024, 'e'));

    // About 1.3 MB/s, so the picture catches the bar on its way.
    zok::test::ScriptedFiles slow([](zok::Socket& connection, const zok::Json&) {
        constexpr std::uint32_t length = 2560 * 1024;
        zok::test::send_json(connection, {{"status", "success"}, {"size", length}});
        connection.send_all(zok::encode_frame_header(length));
        const std::string slice(64 * 1024, 'c');
        for (std::size_t sent = 0; sent < length; sent += slice.size()) {
            connection.send_all(zok::as_bytes(slice));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    zok::test::ClientWindow shown;
    shown.window.notebook()->setCurrentIndex(1);
    zok::ClientTab& tab = shown.tab;

    // A server announcing itself on loopback, heard by a search.
    zok::LocalNetworkDiscovery announcing(shown.discovery_port, "127.0.0.1");
    tab.search_button()->click();
    announcing.start_broadcast(served.port(), {std::string("203.0.113.25"), 41234});
    if (!zok::test::wait_for([&] {
            QApplication::processEvents();
            return tab.peer_listbox()->count() > 0;
        })) {
        std::fprintf(stderr, "no peer was heard\n");
        return 1;
    }

    shown.fill(QStringLiteral("127.0.0.1"), served.port_text(), QStringLiteral("secret"), true);
    if (!shown.run(tab.connect_button()) || tab.file_listbox()->count() == 0) {
        std::fprintf(stderr, "the listing did not arrive\n");
        return 1;
    }
    shown.select_files({"写真/夏休み 001.jpg", "写真/夏休み 002.jpg"});
    tab.save_entry()->setText(QString::fromStdString(downloads.path().string()));
    tab.global_port_entry()->setText(slow.port_text());
    tab.download_button()->click();
    if (!zok::test::wait_for([&] {
            QApplication::processEvents();
            return tab.progress_bar()->value() > 400;
        })) {
        std::fprintf(stderr, "the download did not get under way\n");
        return 1;
    }
    // The folder the user would have picked, in place of the temporary one.
    tab.save_entry()->setText(QStringLiteral("/home/user/ダウンロード"));
    tab.global_port_entry()->setText(served.port_text());
    return save_when_painted(application, shown.window, output);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: zok_screenshot OUTPUT.png [TAB_INDEX [WIDTHxHEIGHT]]\n");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    const int tab = argc >= 3 ? QString::fromLocal8Bit(argv[2]).toInt() : 0;
    if (argc == 4) {
        const QStringList sides = QString::fromLocal8Bit(argv[3]).split(QLatin1Char('x'));
        if (sides.size() == 2) window_size = QSize(sides[0].toInt(), sides[1].toInt());
    }
    return tab == 1 ? client_tab_at_work(application, output)
                    : server_tab_at_work(application, output);
}
