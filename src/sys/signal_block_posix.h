#pragma once

#include <csignal>

namespace zok {

// Keeps a call from raising `signal` in the process, whoever hosts it: the
// signal is blocked in this thread meanwhile, and one the call raised is
// taken off before the mask returns. For signals a system call raises in the
// thread that made it (SIGPIPE, SIGXFSZ), whose call then fails instead.
class SignalBlock {
  public:
    explicit SignalBlock(int signal);
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    bool pending() const;

    int signal_;
    sigset_t blocked_{};
    sigset_t saved_{};
    bool was_pending_ = false;
};

}  // namespace zok
