#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "net/socket.h"
#include "protocol/digest.h"
#include "server/p2p_server.h"
#include "support/bytes_text.h"
#include "support/child_pids.h"
#include "support/fake_ngrok_path.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace zok::test {

// Sends datagrams from one loopback address and port to the server's port.
class PunchSender {
  public:
    explicit PunchSender(const std::string& address = "127.0.0.1") {
        // Port 0 lets the system pick a free port. It is read back at once, because the server's
        // log names the sender by it.
        socket_.bind({address, 0});
        port_ = socket_.local_endpoint().port;
    }
    std::uint16_t port() const { return port_; }

    void send(std::string_view datagram, std::uint16_t to) {
        socket_.send_to(as_bytes(datagram), "127.0.0.1", to);
    }
    // The next datagram that arrives within the wait.
    std::optional<std::string> receive(std::chrono::milliseconds wait) {
        const std::optional<Datagram> datagram = socket_.receive_from_within(1024, wait);
        // Silence within the wait is an ordinary result here, so that tests can also expect that
        // no answer comes.
        if (!datagram) return std::nullopt;
        return text_of(datagram->data);
    }
    // Punches until one is acknowledged: the responder may still be binding.
    bool punch_until_answered(std::uint16_t to,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Each round sends a new punch and waits 100 ms for its answer, so several punches may
        // reach the server, and be logged, before this returns true.
        return wait_for(
            [&] {
                send("ZOK_PUNCH", to);
                return receive(std::chrono::milliseconds(100)) == "ZOK_PUNCH_ACK";
            },
            limit);
    }

  private:
    Socket socket_ = Socket::udp();
    std::uint16_t port_ = 0;
};

// What the server thread reported; shared with that thread, so that a start
// that never returns cannot outlive what it writes to.
struct StartRecord {
    // Guards the outcomes and both kinds of thread id; returned is atomic and needs no lock.
    std::mutex mutex;
    std::vector<StartupOutcome> outcomes;
    std::vector<std::thread::id> outcome_threads;
    std::thread::id server_thread;
    std::atomic<bool> returned{false};

    std::vector<StartupOutcome> reported() {
        // Hands out a copy, so the caller can look at it while the server thread goes on adding.
        std::lock_guard lock(mutex);
        return outcomes;
    }
};

// Runs servers on loopback ports of their own, with the stand-in tunnel
// agent or a missing one; no test may leave an agent or a server behind.
class LifecycleTest : public ::testing::Test {
  protected:
    static constexpr const char* TUNNEL_FAILED =
        "[エラー] ngrokトンネル開始に失敗したため、サーバーを起動できませんでした。";

    // The order matters: stop() is what lets a serving start() return, and only then can the
    // thread be joined. A start() still running after 20 seconds is reported and its thread
    // detached, since joining it would hang the whole test run, and destroying a joinable thread
    // would end the program.
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) {
            if (wait_for([this] { return record_->returned.load(); }, std::chrono::seconds(20))) {
                thread_.join();
            } else {
                ADD_FAILURE() << "start() did not return after stop()";
                thread_.detach();
            }
        }
        EXPECT_EQ(child_pids(), std::vector<pid_t>{});
    }

    // Points into the test's own folder, where the fixture puts no file named ngrok, so an agent
    // installed on the machine is not picked up.
    TunnelAgentSettings missing_agent() const {
        TunnelAgentSettings settings;
        settings.command = {(temp_.path() / "ngrok").string()};
        settings.api_port = api_port_;
        return settings;
    }

    TunnelAgentSettings fake_agent(const std::vector<std::string>& options = {}) const {
        TunnelAgentSettings settings;
        settings.command = fake_ngrok_command(api_port_, options);
        settings.api_port = api_port_;
        return settings;
    }

    // The shared folder holds just a.txt with 5 bytes, which the expected listings rely on. An
    // empty log callback means the fixture's own collector.
    std::shared_ptr<P2PServer> make_server(TunnelAgentSettings agent, bool use_password = true,
                                           bool use_ipban = true, LogCallback log = {},
                                           ConnectionLimits limits = {}) {
        temp_.write("share/a.txt", "hello");
        return std::make_shared<P2PServer>(temp_.path() / "share", "secret", port_, use_password,
                                           use_ipban, log ? log : log_.sink(), std::move(agent),
                                           default_payload_mode(), limits);
    }

    // The callback holds the record itself and not the fixture, so it stays usable after the
    // fixture is gone. It takes the record that record_ points to at the time of this call.
    P2PServer::OutcomeCallback recorder() {
        return [record = record_](StartupOutcome outcome) {
            std::lock_guard lock(record->mutex);
            record->outcomes.push_back(outcome);
            record->outcome_threads.push_back(std::this_thread::get_id());
        };
    }

    // Runs start() on a thread of its own, as the server tab does.
    void start_in_background() {
        // Server and record are captured by value, so both live as long as the thread, even a
        // detached one. server_ must be set before this runs.
        thread_ = std::thread([server = server_, record = record_, on_outcome = recorder()] {
            {
                std::lock_guard lock(record->mutex);
                record->server_thread = std::this_thread::get_id();
            }
            server->start(on_outcome);
            // Set last, so a true value means that start() is over and a join will not wait for
            // it.
            record->returned = true;
        });
    }

    // Gives the first outcome, or nothing at the time limit. Tests that care about further
    // outcomes look at the whole record afterwards.
    std::optional<StartupOutcome> wait_for_outcome(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!wait_for([this] { return !record_->reported().empty(); }, limit)) return std::nullopt;
        return record_->reported().front();
    }

    bool wait_for_return(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait_for([this] { return record_->returned.load(); }, limit);
    }

    bool logged(const std::string& line) const {
        const auto lines = log_.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::string started_line() const {
        return "[起動] P2Pサーバー起動: 0.0.0.0:" + std::to_string(port_);
    }

    // Members are destroyed in reverse order, so the fixture lets go of server_ before the log,
    // the console capture and the folder it works with.
    TempFolder temp_;
    LogCollector log_;
    ConsoleCapture console_;
    // The server uses one number for both its TCP listener and its UDP responder, so the port has
    // to be free for both.
    const std::uint16_t port_ = free_tcp_and_udp_port();
    const std::uint16_t api_port_ = free_port();
    std::shared_ptr<P2PServer> server_;
    std::shared_ptr<StartRecord> record_ = std::make_shared<StartRecord>();
    std::thread thread_;
};

}  // namespace zok::test
