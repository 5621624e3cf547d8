/*
 * Starts a program with its standard input and output on two pipes, then reads its lines and waits
 * for its end, both up to a deadline. pid_ is positive only until the child is reaped, and a
 * descriptor is -1 once closed; the destructor, terminate and close_input check these before they
 * act. peak_resident_kib takes a plain pid and has to be asked before that process is reaped.
 */
#include "support/piped_child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zok::test {

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error os_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PipedChild::PipedChild(const std::vector<std::string>& command) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec, so no other child inherits these ends.
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw os_error("pipe2");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        throw os_error("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies dup2 makes lack close-on-exec, so they survive into the program while the
    // originals close.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<char*> arguments;
    for (const std::string& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    // posix_spawn finds the end of the list by this null; the other pointers borrow from command.
    arguments.push_back(nullptr);
    const int result =
        ::posix_spawn(&pid_, arguments[0], &actions, nullptr, arguments.data(), environ);
    // The child has its own copies by now, so its ends are closed here; a write end kept open
    // would hide the end of its output from read_line.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    if (result != 0) {
        pid_ = -1;
        // posix_spawn returns its error number, while os_error reads errno.
        errno = result;
        throw os_error("posix_spawn " + command[0]);
    }
}

PipedChild::~PipedChild() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<std::string> PipedChild::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            // One read may bring several lines: of "a\nb\n" this call returns "a", and "b\n" stays
            // for the next.
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Fractions are cut off, so less than 1 ms left counts as time up; a timeout of 0 yields
        // only a line already buffered.
        if (output_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd entry{output_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) throw os_error("poll");
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t received = ::read(output_, chunk, sizeof chunk);
        if (received < 0 && errno != EINTR) throw os_error("read");
        // Zero bytes mean the end of the output. No full line is buffered here, so the next round
        // returns nothing.
        if (received == 0) {
            ::close(output_);
            output_ = -1;
        }
        if (received > 0) buffered_.append(chunk, static_cast<std::size_t>(received));
    }
}

void PipedChild::close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void PipedChild::terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

std::optional<PipedChild::Exit> PipedChild::wait_for(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) throw std::logic_error("no child to wait for");
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        Exit exit{};
        const pid_t reaped = ::wait4(pid_, &status, WNOHANG, &exit.usage);
        if (reaped < 0 && errno != EINTR) throw os_error("wait4");
        if (reaped == pid_) {
            // Once reaped, the pid may go to another process, so nothing may signal it any more.
            pid_ = -1;
            // "exit 3" gives 3, an end by SIGKILL gives -9.
            exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return exit;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<long> peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = 0;
            if (status >> kib) return kib;
            return std::nullopt;
        }
        // Skips the rest of a line with another key; of "VmHWM: 1234 kB" only 1234 is read.
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

}  // namespace zok::test
