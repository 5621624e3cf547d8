/*
 * Drives the client tab of a real window against servers on loopback. A fixture fills the form,
 * presses a button and runs the event loop until the tab is idle again. The server is either a
 * real P2PServer on its own thread or a script that answers one parsed request per connection.
 * Requests reach the scripted side on other threads, so their record is kept under a mutex and
 * read as a copy. A recorder follows the status label from inside the event loop, catching texts
 * that stand only briefly.
 */
#include "ui/client_fixtures.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "base/failure.h"
#include "protocol/digest.h"
#include "protocol/frame.h"
#include "support/fake_ngrok_path.h"
#include "support/loopback.h"

namespace zok::test {

using namespace std::chrono_literals;

namespace {

// The window owns the tab, so the reference holds only as long as the window does.
ClientTab& client_tab_of(ZOKApp& window) {
    auto* tab = window.findChild<ClientTab*>();
    if (tab == nullptr) throw std::logic_error("the window has no client tab");
    return *tab;
}

}  // namespace

// `window` is declared ahead of `tab`, so it is complete when its children are searched.
ClientWindow::ClientWindow() : tab(client_tab_of(window)) { window.show(); }

// The click runs its slots before returning, so a started job already shows as busy; a press that
// starts none returns true at once.
bool ClientWindow::run(QAbstractButton* button, std::chrono::milliseconds limit) {
    button->click();
    return QTest::qWaitFor([this] { return !tab.busy(); }, static_cast<int>(limit.count()));
}

void ClientWindow::fill(const QString& ip, const QString& port, const QString& password,
                        bool use_password) {
    tab.global_ip_entry()->setText(ip);
    tab.global_port_entry()->setText(port);
    tab.client_password_entry()->setText(password);
    tab.client_use_password_var()->setChecked(use_password);
}

void ClientWindow::select_files(const std::vector<std::string>& names) {
    const std::vector<std::string> listed = listed_names();
    tab.file_listbox()->clearSelection();
    for (int row = 0; row < tab.file_listbox()->count(); ++row) {
        // Rows and listing entries are matched by position; more rows than entries makes at()
        // throw.
        const auto wanted =
            std::find(names.begin(), names.end(), listed.at(static_cast<std::size_t>(row)));
        tab.file_listbox()->item(row)->setSelected(wanted != names.end());
    }
}

std::vector<std::string> ClientWindow::listed_names() const {
    std::vector<std::string> names;
    if (tab.listing()) {
        for (const ListedFile& entry : *tab.listing()) {
            // A nameless entry still takes a place, or later names would slip against their rows.
            names.push_back(entry.name.value_or("<no name>"));
        }
    }
    return names;
}

ServedFolder::ServedFolder(const std::string& password, bool use_password)
    : folder_(temp_.path() / "share") {
    std::filesystem::create_directories(folder_);
    const std::uint16_t api_port = free_port();
    TunnelAgentSettings agent;
    agent.command = fake_ngrok_command(api_port);
    agent.api_port = api_port;
    server_ = std::make_shared<P2PServer>(folder_, password, free_tcp_and_udp_port(), use_password,
                                          false, log_.sink(), agent);
    // The thread holds its own shares of the server and the flag. An outcome other than serving
    // leaves the flag false, so the wait below runs out.
    thread_ = std::thread([server = server_, serving = serving_] {
        server->start(
            [serving](StartupOutcome outcome) { *serving = outcome == StartupOutcome::serving; });
    });
    if (!wait_for([this] { return serving_->load(); }, 30s)) {
        // No destructor runs for a constructor that throws, and destroying a joinable thread
        // terminates the program.
        server_->stop();
        thread_.join();
        throw std::runtime_error("the server did not start serving");
    }
}

ServedFolder::~ServedFolder() {
    server_->stop();
    thread_.join();
}

void ServedFolder::write(const std::string& name, const std::string& content) const {
    const std::filesystem::path path = folder_ / name;
    // The name may hold folders, as in "sub/b.bin".
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

ScriptedFiles::ScriptedFiles(Script script)
    : script_(std::move(script)), host_([this](Socket connection, Endpoint) {
          connection.set_timeout(10s);
          const std::optional<Bytes> frame = receive_data(connection);
          if (!frame) return;
          const Json request = parse_wire_json(as_text(*frame));
          {
              // Released before the script runs, so requests() can answer while a script is still
              // waiting.
              std::lock_guard lock(mutex_);
              requests_.push_back(request);
          }
          script_(connection, request);
      }) {}

std::vector<Json> ScriptedFiles::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedFiles::downloads() const {
    std::vector<std::string> names;
    for (const Json& request : requests()) {
        if (request.value("command", "") == "download") {
            names.push_back(request.value("filename", "<none>"));
        }
    }
    return names;
}

void send_json(Socket& connection, const Json& message) {
    send_data(connection, as_bytes(to_wire_json(message)));
}

ScriptedFiles::Script serve_files(Json listing, std::map<std::string, std::string> files) {
    return [listing = std::move(listing), files = std::move(files)](Socket& connection,
                                                                    const Json& request) {
        if (request.value("command", "") == "list") {
            send_json(connection, {{"status", "success"}, {"files", listing}});
            return;
        }
        // Whatever is not "list" is treated as a download.
        const auto file = files.find(request.value("filename", ""));
        if (file == files.end()) {
            send_json(connection, {{"status", "error"}, {"message", "File not found"}});
            return;
        }
        // The size goes first as JSON; the content follows as a second send.
        send_json(connection, {{"status", "success"}, {"size", file->second.size()}});
        send_data(connection, as_bytes(file->second));
    };
}

StatusRecorder::StatusRecorder(QLabel* status) : status_(status), last_(status->text()) {
    // Work posted to the window arrives as events of its own, several of
    // which may run in one pass of the event loop.
    status_->window()->installEventFilter(this);
    // A zero timer fires each time the event loop runs its pending events.
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] { record(); });
    timer_.start();
}

bool StatusRecorder::eventFilter(QObject* watched, QEvent* event) {
    // Recorded before the event is delivered, so a text set by the previous event is noted before
    // this one can replace it.
    record();
    return QObject::eventFilter(watched, event);
}

void StatusRecorder::record() {
    // Only neighbours are compared: A, B, A records B and then A.
    if (status_->text() != last_) {
        last_ = status_->text();
        shown_.push_back(last_);
    }
}

void when_events_run(std::function<void()> work) { QTimer::singleShot(0, std::move(work)); }

}  // namespace zok::test
