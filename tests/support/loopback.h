#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket.h"

namespace zok::test {

// A connected TCP pair on 127.0.0.1: `client` made the connection, `server`
// is the accepted end and `client_address` its peer.
struct LoopbackPair {
    Socket client;
    Socket server;
    Endpoint client_address;
};
LoopbackPair make_loopback_pair();

// Polls until the predicate holds or the time is up; returns the predicate.
bool wait_for(const std::function<bool()>& predicate,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// A UDP port that was free on every address a moment ago.
std::uint16_t free_udp_port();
// A port number that was free for TCP and UDP alike on every address a
// moment ago (TCP ones in TIME_WAIT included): a server listens and answers
// punches on one number, and a client punches and connects from one. A
// client left to draw its own port may hit one of the many ports that
// parallel tests hold, which then fails all of its attempts.
std::uint16_t free_tcp_and_udp_port();

// Reads an HTTP request's head from the connection, up to its blank line;
// false when the peer closed before it ended.
bool read_http_head(Socket& connection);

// A port number where nothing answers while it lives: TCP connections are
// refused (a socket holds it bound, not listening) and datagrams go unread.
// Held, it cannot be taken meanwhile by a server of a test running beside.
class SilentPort {
  public:
    SilentPort();
    std::uint16_t port() const { return port_; }

  private:
    Socket tcp_;
    Socket udp_;
    std::uint16_t port_ = 0;
};

// Collects the lines printed through print_line while it lives.
class ConsoleCapture {
  public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::vector<std::string> lines() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Collects log lines from any thread; pass `sink()` as a log callback.
class LogCollector {
  public:
    std::function<void(const std::string&)> sink();
    std::vector<std::string> lines() const;

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zok::test
