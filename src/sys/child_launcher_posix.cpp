#include "sys/child_launcher_posix.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/background_thread.h"
#include "base/failure.h"

extern char** environ;

namespace zok {

namespace {

// Where to look for a program: itself when its name holds a "/", else each
// folder of the search path in turn.
std::vector<std::string> candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* search_path = std::getenv("PATH");
    const std::string_view folders = search_path != nullptr ? search_path : "/bin:/usr/bin";
    std::vector<std::string> found;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string_view folder = folders.substr(start, end - start);
        // An empty entry is the current folder.
        found.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (end == folders.size()) break;
        start = end + 1;
    }
    return found;
}

// What the forked child does until exec: only calls that are safe between
// fork and exec in a threaded program, on memory prepared before the fork.
// Tells the parent why through `report` when no program could be run.
[[noreturn]] void become_program(const std::vector<std::string>& paths, char* const arguments[],
                                 bool lead_new_group, pid_t parent, int null_device, int report) {
    // Killed with this process; a parent that ended before the request was
    // made would never send it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (lead_new_group) setpgid(0, 0);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int stream = 0; stream < 3; ++stream) dup2(null_device, stream);
    // As the shell does: the search goes on past a folder without the
    // program, and a program found but not runnable is told over one missing
    // from a later folder.
    int error_number = ENOENT;
    bool denied = false;
    for (const std::string& path : paths) {
        execve(path.c_str(), arguments, environ);
        error_number = errno;
        if (error_number == EACCES) {
            denied = true;
        } else if (error_number != ENOENT && error_number != ENOTDIR) {
            break;
        }
    }
    if (denied && paths.size() > 1 && (error_number == ENOENT || error_number == ENOTDIR)) {
        error_number = EACCES;
    }
    while (write(report, &error_number, sizeof error_number) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Reads what the child reported before its exec: nothing (0) once the exec
// closed the pipe, or the error that stopped it.
int exec_error(int report) {
    int error_number = 0;
    ssize_t got = -1;
    do {
        got = read(report, &error_number, sizeof error_number);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error_number) ? error_number : 0;
}

// A descriptor that closes itself.
class Descriptor {
  public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor_; }
    void reset() {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = -1;
    }

  private:
    int descriptor_;
};

pid_t fork_and_exec(const std::vector<std::string>& command, bool lead_new_group) {
    const std::vector<std::string> paths = candidates(command.front());
    std::vector<char*> arguments;
    arguments.reserve(command.size() + 1);
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);

    const Descriptor null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_device.get() < 0) throw system_failure(errno, "/dev/null");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw system_failure(errno);
    const Descriptor read_end(ends[0]);
    Descriptor write_end(ends[1]);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw system_failure(errno);
    if (pid == 0) {
        become_program(paths, arguments.data(), lead_new_group, parent, null_device.get(),
                       write_end.get());
    }
    write_end.reset();
    if (const int error_number = exec_error(read_end.get()); error_number != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw system_failure(error_number, command.front());
    }
    return pid;
}

// One child's start, shared by the thread that forks it and the caller who
// waits for it.
struct Launch {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<pid_t> pid;
    // Handed over as its kind and text: a failure made on one thread and
    // thrown on another would share the exception object between them.
    std::optional<FailureReport> failure;
    bool released = false;
};

// The launching thread's body: forks and execs, tells the caller how that
// went, then stays until the child is released.
void launch_and_stay(Launch& launch, const std::vector<std::string>& command, bool lead_new_group) {
    // The child starts from a clean mask anyway; blocking everything here
    // keeps the process's signals on the threads that expect them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(launch.mutex);
    try {
        launch.pid = fork_and_exec(command, lead_new_group);
    } catch (const std::exception& error) {
        launch.failure = report_of(error);
    }
    launch.changed.notify_all();
    if (launch.failure) return;
    launch.changed.wait(lock, [&launch] { return launch.released; });
}

}  // namespace

LaunchedChild launch_child(const std::vector<std::string>& command, bool lead_new_group) {
    auto launch = std::make_shared<Launch>();
    start_background_thread("Child launcher", launch, [command, lead_new_group](Launch& own) {
        launch_and_stay(own, command, lead_new_group);
    });
    std::unique_lock lock(launch->mutex);
    launch->changed.wait(lock, [&launch] { return launch->pid || launch->failure; });
    if (launch->failure) throw Failure(launch->failure->kind, launch->failure->text);
    // Releasing lets the launching thread end: the owner holds this until
    // the child is reaped.
    std::shared_ptr<void> launcher(nullptr, [launch](void*) {
        std::lock_guard released(launch->mutex);
        launch->released = true;
        launch->changed.notify_all();
    });
    return {*launch->pid, std::move(launcher)};
}

}  // namespace zok
