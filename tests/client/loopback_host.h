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

// Whether a host serves its connections one after the other on one thread,
// or each on a thread of its own as it arrives.
enum class Serving { one_at_a_time, at_once };

// A TCP server on 127.0.0.1 that hands each accepted connection to a handler,
// and that receives hole punches on the same port number. It acknowledges
// them as a real server's responder does, or, like a TCP-only forward, leaves
// them unanswered.
class LoopbackHost {
  public:
    using Handler = std::function<void(Socket connection, Endpoint peer)>;

    explicit LoopbackHost(Handler handler, Punches punches = Punches::answered,
                          Serving serving = Serving::one_at_a_time);
    ~LoopbackHost();
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    // The most connections that were being served at one time.
    int most_at_once() const { return most_at_once_; }
    // Source ports of the punches received.
    std::vector<std::uint16_t> punch_sources() const;

  private:
    void accept_loop();
    void punch_loop();
    void serve(Socket connection, Endpoint peer);

    Handler handler_;
    Punches punches_;
    Serving serving_;
    Socket listener_;
    Socket responder_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> at_once_{0};
    std::atomic<int> most_at_once_{0};
    // Serving at once: the connections' threads, joined at the end.
    std::vector<std::thread> serving_threads_;
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> punch_sources_;
    std::thread accept_thread_;
    std::thread punch_thread_;
};

}  // namespace zok::test
