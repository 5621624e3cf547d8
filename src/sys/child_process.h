#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zok {

// A child process that the object owns: started with its standard input,
// output and error on /dev/null, and killed and reaped by the destructor if
// it still runs, so that no child outlives its owner and no zombie remains.
// Nor does it outlive this process, however that ends: on Linux the kernel
// kills it when this process dies, on Windows a child with a group of its
// own goes with its job.
//
// Not for concurrent use; hand it between threads under a lock.
class ChildProcess {
  public:
    // With `own`, the child leads a new process group, and every signal this
    // object sends goes to that whole group, so that the child's own
    // children end with it.
    enum class Group { inherited, own };

    ChildProcess() = default;  // holds no process
    // Starts command[0] with the rest as its arguments. A program name with a
    // "/" is a path; one without is looked up on the search path. Throws
    // Failure of kind FileNotFoundError when the program is not there and of
    // another kind ("[Errno 13] Permission denied: './x'", ...) when it may
    // not be run.
    explicit ChildProcess(const std::vector<std::string>& command, Group group = Group::inherited);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool holds_process() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Ask it (or its group) to end (SIGTERM) / end it (SIGKILL). Nothing
    // once it has been reaped; throws the system's failure otherwise. On
    // Windows both end it (with its own group: its job) with exit code 1.
    void terminate();
    void kill();

    // Waits up to the time-out for the child to end and reaps it. Returns its
    // exit status, or minus the signal that ended it; nothing if it still
    // runs when the time is up.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

  private:
#ifndef _WIN32
    void send_signal(int signal_number);
    std::optional<int> try_reap();

    // The process, or with a group of its own the group, that signals go to.
    pid_t signal_target() const;
#endif
    void release() noexcept;

    pid_t pid_ = -1;
    bool leads_group_ = false;
    std::optional<int> exit_status_;
#ifndef _WIN32
    // Keeps the thread that started the child until the child is reaped.
    std::shared_ptr<void> launcher_;
#else
    void* process_ = nullptr;  // the process's HANDLE
    void* job_ = nullptr;      // with a group of its own, the HANDLE of its job
#endif
};

}  // namespace zok
