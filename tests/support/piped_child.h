#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace zok::test {

// A child process whose standard input and output are pipes to this one
// (standard error is shared). The destructor kills and reaps it if it still
// runs, so no child outlives a test.
class PipedChild {
  public:
    struct Exit {
        int status;  // exit code, or minus the signal that ended it
        rusage usage;
    };

    explicit PipedChild(const std::vector<std::string>& command);
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    pid_t pid() const { return pid_; }

    // One line of its output, without the line feed; nothing when its output
    // ended or the time ran out first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    void close_input();
    void terminate();
    // Reaps it; nothing while it still runs when the time is up.
    std::optional<Exit> wait_for(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

// The most memory a running process has had resident, in KiB (VmHWM), or
// nothing when it cannot be read.
std::optional<long> peak_resident_kib(pid_t pid);

}  // namespace zok::test
