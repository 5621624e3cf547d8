#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zok {

class Socket;

// Lets another thread stop a job, a loop or a start-up at any moment: the
// one way to do so. Their pauses wait on it, their steps look at it, and the
// sockets it watches are closed by cancel() itself, which wakes a thread
// blocked on them at once.
class Cancellation {
  public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Any thread; later calls do nothing.
    void cancel();
    bool cancelled() const;
    // Waits up to `wait`; true when cancelled before or meanwhile.
    bool wait_for(std::chrono::milliseconds wait) const;
    // A CancelledError Failure once cancelled.
    void throw_if_cancelled() const;

    // While it lives, cancel() closes the socket, at once when it came
    // before. The socket must stay where it is meanwhile. Without a
    // cancellation it does nothing.
    class Watch {
      public:
        Watch(Cancellation* cancellation, Socket& socket);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

      private:
        Cancellation* cancellation_;
        Socket* socket_;
    };

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool cancelled_ = false;
    std::vector<Socket*> watched_;
};

}  // namespace zok
