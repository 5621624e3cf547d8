#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/local_network_discovery.h"
#include "net/socket.h"
#include "support/bytes_text.h"
#include "support/loopback.h"

namespace zok::test {

// What one callback of a search was told.
struct HeardPeer {
    std::string ip;
    int port = 0;
    std::optional<std::string> external_ip;
    std::optional<int> external_port;
    std::thread::id thread;

    bool same_values(const HeardPeer& other) const;
};
void PrintTo(const HeardPeer& peer, std::ostream* out);

// Records every callback, from any thread.
class PeerRecorder {
  public:
    PeerCallback callback();
    std::vector<HeardPeer> peers() const;
    std::size_t count() const;
    // Waits until a peer announcing this port has been reported.
    bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<HeardPeer> peers;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A plain UDP socket on 127.0.0.1 that receives what an announcer sends.
class UdpReceiver {
  public:
    UdpReceiver();
    std::uint16_t port() const { return port_; }
    // The next datagram, or nothing when none came within the limit.
    std::optional<Datagram> receive(std::chrono::milliseconds limit);

  private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

// Sends to 127.0.0.1 from the given address, one of 127.0.0.0/8.
void send_datagram(std::uint16_t port, std::string_view text,
                   const std::string& from = "127.0.0.1");
// Whether some socket of this network namespace has UDP port bound.
bool udp_port_bound(std::uint16_t port);
int thread_count();
// Lines printed since the capture began that start with prefix.
std::vector<std::string> lines_starting(const ConsoleCapture& console, std::string_view prefix);

// Captures the console and checks that every thread a test started has
// ended when it is over.
class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Whether exactly `extra` threads beyond those at the start are alive
    // before the limit.
    bool threads_settle_at(int extra,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until a listener has bound the port.
    static void wait_until_listening(std::uint16_t port);

    ConsoleCapture console_;

  private:
    int baseline_ = 0;
};

}  // namespace zok::test
