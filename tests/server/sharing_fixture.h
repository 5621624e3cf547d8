#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "discovery/local_network_discovery.h"
#include "nat/stun_messages.h"
#include "nat/udp_peer.h"
#include "net/socket.h"
#include "server/sharing_session.h"
#include "support/child_pids.h"
#include "support/fake_ngrok_path.h"
#include "support/loopback.h"
#include "support/temp_folder.h"
#include "support/thread_count.h"

namespace zok::test {

// Every event of a session as one line ("log ...", "external ...", "local
// ...", "outcome ..."), with the thread it came on. It can stop the session
// from within the first event that begins with a given text.
class RecordingEvents : public SharingEvents {
  public:
    void log_line(const std::string& message) override { add("log " + message); }
    void external_address(const std::optional<MappedAddress>& address) override {
        add("external " + (address ? address->ip + ":" + std::to_string(address->port) : "none"));
    }
    void local_address(const std::string& address) override { add("local " + address); }
    void outcome(StartupOutcome outcome, const PublicAddress& tunnel,
                 const std::string& advice) override {
        static const char* const names[] = {"serving", "tunnel_failed", "failed"};
        std::string line = std::string("outcome ") + names[static_cast<int>(outcome)];
        if (!tunnel.host.empty() || !tunnel.port.empty()) {
            line += " " + tunnel.host + ":" + tunnel.port;
        }
        if (!advice.empty()) line += " (" + advice + ")";
        add(line);
    }

    void stop_at(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        stop_at_ = prefix;
    }
    void attach(const std::shared_ptr<SharingSession>& session) {
        std::lock_guard lock(mutex_);
        session_ = session;
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    void add(const std::string& line) {
        bool stop_now = false;
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            threads_.push_back(std::this_thread::get_id());
            if (!stop_at_.empty() && line.starts_with(stop_at_)) {
                stop_at_.clear();
                stop_now = true;
            }
        }
        if (!stop_now) return;
        // The session may come before start() has handed it to the test.
        std::shared_ptr<SharingSession> session;
        wait_for([&] {
            std::lock_guard lock(mutex_);
            session = session_.lock();
            return session != nullptr;
        });
        if (session) session->stop();
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::thread::id> threads_;
    std::string stop_at_;
    std::weak_ptr<SharingSession> session_;
};

// Shares a temporary folder on a loopback port, with STUN stand-ins, the
// stand-in tunnel agent and announcements to a loopback peer. No test may
// leave a session's thread, a server or an agent behind.
class SharingTest : public ::testing::Test {
  protected:
    void SetUp() override { threads_before_ = thread_count(); }

    void TearDown() override {
        if (session_) session_->stop();
        const std::weak_ptr<SharingSession> watched = session_;
        session_.reset();
        EXPECT_TRUE(wait_for([&] { return watched.expired(); }, std::chrono::seconds(20)))
            << "the session's thread did not end";
        // Nor may the server's threads, its key maker's included, outlive
        // the test: they would race the process's exit.
        EXPECT_TRUE(wait_for([&] { return server_.expired(); }, std::chrono::seconds(20)))
            << "the server's threads did not end";
        // The last owner may still be in the server's destructor, joining
        // its key maker, when the server counts as gone.
        EXPECT_TRUE(
            wait_for([&] { return thread_count() <= threads_before_; }, std::chrono::seconds(20)))
            << "a thread of the session or its server outlived it";
        EXPECT_EQ(child_pids(), std::vector<pid_t>{});
    }

    // A STUN stand-in that tells each caller its own address.
    static UdpPeer stun_responder() {
        return UdpPeer([](const Datagram& request) {
            return std::vector<Bytes>{success_for(request.data, request.source)};
        });
    }

    SharingSettings settings(bool use_discovery = true) const {
        return {.folder = temp_.path(),
                .password = "secret",
                .port = port_,
                .use_password = true,
                .use_ipban = true,
                .use_discovery = use_discovery};
    }

    SharingSeams seams(std::vector<StunServer> stun_servers,
                       const std::vector<std::string>& agent_options = {}) const {
        SharingSeams chosen;
        chosen.stun_servers = std::move(stun_servers);
        chosen.local_ip_probe = {"127.0.0.1", 9};
        chosen.tunnel_agent.api_port = api_port_;
        chosen.tunnel_agent.command = fake_ngrok_command(api_port_, agent_options);
        return chosen;
    }

    void start(SharingSettings chosen, SharingSeams seams_chosen) {
        session_ =
            SharingSession::start(std::move(chosen), events_, discovery_, std::move(seams_chosen));
        events_->attach(session_);
        server_ = session_->server();
    }

    bool saw_outcome() const {
        const auto lines = events_->lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with("outcome "); });
    }

    bool saw(const std::string& line) const {
        const auto lines = events_->lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Free for TCP listening and UDP alike.
    bool port_is_free() const {
        try {
            Socket tcp = Socket::tcp();
            tcp.set_reuse_address();
            tcp.bind({"0.0.0.0", port_});
            tcp.listen(1);
            Socket udp = Socket::udp();
            udp.bind({"0.0.0.0", port_});
            return true;
        } catch (const Failure&) {
            return false;
        }
    }

    std::string port_text() const { return std::to_string(port_); }

    TempFolder temp_;
    ConsoleCapture console_;
    const std::uint16_t port_ = free_tcp_and_udp_port();
    const std::uint16_t api_port_ = free_port();
    UdpPeer lan_;
    const std::shared_ptr<LocalNetworkDiscovery> discovery_ =
        std::make_shared<LocalNetworkDiscovery>(lan_.port(), "127.0.0.1");
    std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
    std::shared_ptr<SharingSession> session_;
    std::weak_ptr<P2PServer> server_;
    std::size_t threads_before_ = 0;
};

}  // namespace zok::test
