#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace zok::test {

// Whether a host acknowledges the punches it receives.
enum class Punches { answered, unanswered };

// A TCP server on 127.0.0.1 that hands each accepted connection to a handler,
// one after the other on its own thread, and that receives hole punches on
// the same port number. It acknowledges them as a real server's responder
// does, or, like a TCP-only forward, leaves them unanswered.
class LoopbackHost {
  public:
    using Handler = std::function<void(Socket connection, Endpoint peer)>;

    explicit LoopbackHost(Handler handler, Punches punches = Punches::answered);
    ~LoopbackHost();
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    // Source ports of the punches received.
    std::vector<std::uint16_t> punch_sources() const;

  private:
    void accept_loop();
    void punch_loop();

    Handler handler_;
    Punches punches_;
    Socket listener_;
    Socket responder_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> punch_sources_;
    std::thread accept_thread_;
    std::thread punch_thread_;
};

}  // namespace zok::test
