#include "sys/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/failure.h"

extern char** environ;

namespace zok {

namespace {

// The file actions and attributes of one posix_spawn call.
class SpawnSetup {
  public:
    SpawnSetup() {
        check(posix_spawn_file_actions_init(&actions_));
        if (const int result = posix_spawnattr_init(&attributes_); result != 0) {
            posix_spawn_file_actions_destroy(&actions_);
            throw system_failure(result);
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void discard_standard_streams() {
        check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
        check(posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
        check(posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0));
    }

    // The child would otherwise inherit the signal mask of whichever thread
    // starts it, and signals the parent ignores, and then might not end on
    // SIGTERM.
    void reset_signals() {
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        check(posix_spawnattr_setsigmask(&attributes_, &none));
        check(posix_spawnattr_setsigdefault(&attributes_, &all));
        check(
            posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }

    // Keeps the flags set before it.
    void lead_new_group() {
        short flags = 0;
        check(posix_spawnattr_getflags(&attributes_, &flags));
        check(posix_spawnattr_setpgroup(&attributes_, 0));
        check(posix_spawnattr_setflags(&attributes_,
                                       static_cast<short>(flags | POSIX_SPAWN_SETPGROUP)));
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    static void check(int result) {
        if (result != 0) throw system_failure(result);
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& command, Group group) {
    if (command.empty()) throw Failure(OS_ERROR, "no program to start");
    SpawnSetup setup;
    setup.discard_standard_streams();
    setup.reset_signals();
    if (group == Group::own) setup.lead_new_group();
    std::vector<char*> arguments;
    arguments.reserve(command.size() + 1);
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    // glibc's posix_spawn waits until the child has called exec, so a program
    // that is missing or may not be run is reported here, not as an exit.
    pid_t pid = -1;
    const bool is_path = command.front().find('/') != std::string::npos;
    const int result = is_path ? posix_spawn(&pid, arguments[0], setup.actions(),
                                             setup.attributes(), arguments.data(), environ)
                               : posix_spawnp(&pid, arguments[0], setup.actions(),
                                              setup.attributes(), arguments.data(), environ);
    if (result != 0) throw system_failure(result, command.front());
    pid_ = pid;
    leads_group_ = group == Group::own;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      exit_status_(std::exchange(other.exit_status_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        leads_group_ = std::exchange(other.leads_group_, false);
        exit_status_ = std::exchange(other.exit_status_, {});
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
}

}  // namespace zok
