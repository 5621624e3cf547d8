// A real limited broadcast, from one network namespace to another over a veth
// pair that exists only inside them, so nothing reaches any outside network.

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<char*> argument_vector(std::vector<std::string>& arguments) {
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct CommandResult {
    int status = -1;  // the exit code, or -1 when it did not exit by itself in time
    std::string output;
};

// Runs a program to its end, collecting its standard output and error; kills
// it when it outlives the limit.
CommandResult run_command(std::vector<std::string> arguments,
                          std::chrono::milliseconds limit = 20s) {
    CommandResult result;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    auto argv = argument_vector(arguments);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        result.output = "cannot start " + arguments[0];
        return result;
    }
    const auto end = Clock::now() + limit;
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd entry{pipe_ends[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        char buffer[512];
        const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// A program left running in the background, with its output discarded; it
// is killed and reaped when this goes.
class BackgroundProcess {
  public:
    explicit BackgroundProcess(std::vector<std::string> arguments) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        auto argv = argument_vector(arguments);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// Deletes the namespaces it was told about, whatever happened; their veth
// ends go with them.
class NamespaceGuard {
  public:
    ~NamespaceGuard() {
        for (const std::string& name : names_) run_command({"ip", "netns", "delete", name});
    }
    void add(const std::string& name) { names_.push_back(name); }

  private:
    std::vector<std::string> names_;
};

TEST(BroadcastInNamespaces, ListenerHearsTheAnnouncerWithItsSourceAddress) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; not running as root";

    const std::string id = std::to_string(::getpid());
    const std::string announcer_ns = "zok-a-" + id;
    const std::string listener_ns = "zok-b-" + id;
    const std::string announcer_link = "zka" + id;
    const std::string listener_link = "zkb" + id;
    const std::string subnet = "10.231." + std::to_string(::getpid() % 250) + ".";
    const std::string announcer_ip = subnet + "1";

    NamespaceGuard namespaces;
    const CommandResult made = run_command({"ip", "netns", "add", announcer_ns});
    if (made.status != 0) {
        GTEST_SKIP() << "cannot make a network namespace: " << made.output;
    }
    namespaces.add(announcer_ns);
    ASSERT_EQ(run_command({"ip", "netns", "add", listener_ns}).status, 0);
    namespaces.add(listener_ns);

    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", announcer_link, "netns", announcer_ns, "type", "veth", "peer", "name",
         listener_link, "netns", listener_ns},
        {"ip", "-n", announcer_ns, "address", "add", announcer_ip + "/24", "dev", announcer_link},
        {"ip", "-n", listener_ns, "address", "add", subnet + "2/24", "dev", listener_link},
        {"ip", "-n", announcer_ns, "link", "set", "lo", "up"},
        {"ip", "-n", listener_ns, "link", "set", "lo", "up"},
        {"ip", "-n", announcer_ns, "link", "set", announcer_link, "up"},
        {"ip", "-n", listener_ns, "link", "set", listener_link, "up"},
        // With no default route the limited broadcast address is unreachable.
        {"ip", "-n", announcer_ns, "route", "add", "255.255.255.255/32", "dev", announcer_link},
    };
    for (const auto& command : setup) {
        const CommandResult step = run_command(command);
        ASSERT_EQ(step.status, 0) << command[3] << " " << command[4] << ": " << step.output;
    }

    BackgroundProcess announcer({"ip", "netns", "exec", announcer_ns, ZOK_DISCOVERY_PROBE_PATH,
                                 "announce", "9999", "198.51.100.7", "40000", "30"});
    ASSERT_TRUE(announcer.started());
    // The first announcement may come before the listener is bound; the
    // next follows 5 seconds later.
    const CommandResult listener =
        run_command({"ip", "netns", "exec", listener_ns, ZOK_DISCOVERY_PROBE_PATH, "listen", "12"});
    EXPECT_EQ(listener.status, 0) << listener.output;
    EXPECT_EQ(listener.output, "peer " + announcer_ip + " 9999 198.51.100.7 40000\n");
}

}  // namespace
