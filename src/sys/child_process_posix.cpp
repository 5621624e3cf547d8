#include "sys/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include <sys/wait.h>

#include "base/failure.h"
#include "sys/child_launcher_posix.h"

namespace zok {

ChildProcess::ChildProcess(const std::vector<std::string>& command, Group group) {
    if (command.empty()) throw Failure(OS_ERROR, "no program to start");
    LaunchedChild launched = launch_child(command, group == Group::own);
    pid_ = launched.pid;
    launcher_ = std::move(launched.launcher);
    leads_group_ = group == Group::own;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      exit_status_(std::exchange(other.exit_status_, {})),
      launcher_(std::move(other.launcher_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        leads_group_ = std::exchange(other.leads_group_, false);
        exit_status_ = std::exchange(other.exit_status_, {});
        launcher_ = std::move(other.launcher_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::terminate() { send_signal(SIGTERM); }

void ChildProcess::kill() { send_signal(SIGKILL); }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (auto status = try_reap()) return status;
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Only called while the child is not reaped: until then its pid, and so the
// group's id, cannot belong to anyone else.
pid_t ChildProcess::signal_target() const { return leads_group_ ? -pid_ : pid_; }

void ChildProcess::send_signal(int signal_number) {
    if (pid_ <= 0 || exit_status_) return;
    if (::kill(signal_target(), signal_number) != 0) throw system_failure(errno);
}

std::optional<int> ChildProcess::try_reap() {
    if (pid_ <= 0 || exit_status_) return exit_status_;
    int status = 0;
    pid_t result = -1;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return std::nullopt;
    launcher_.reset();
    if (result < 0) {
        // Someone else reaped it (SIGCHLD ignored): the pid may already
        // belong to another process, so it must never be signalled again.
        const int error_number = errno;
        exit_status_ = -1;
        throw system_failure(error_number);
    }
    exit_status_ = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    return exit_status_;
}

void ChildProcess::release() noexcept {
    if (pid_ > 0 && !exit_status_) {
        ::kill(signal_target(), SIGKILL);
        // A killed process ends at once unless the kernel holds it in an
        // uninterruptible wait; reaping it here leaves no zombie behind.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    leads_group_ = false;
    exit_status_.reset();
    launcher_.reset();
}

}  // namespace zok
