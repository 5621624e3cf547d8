/*
 * Runs real shells and sleeps through ChildProcess and checks what becomes of them: exit status,
 * signals, start errors, streams, moves, process groups and the death of the parent. The tests
 * look at processes by pid, through kill, /proc and the support helpers, and so don't rely on
 * ChildProcess's own word alone. They share a fixture that fails a test which leaves a child
 * behind.
 */
#include "sys/child_process.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "base/failure.h"
#include "support/child_pids.h"
#include "support/failure_of.h"
#include "support/loopback.h"
#include "support/piped_child.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

using namespace std::chrono_literals;

// Signal 0 only asks whether the pid exists. A child that has ended but was not reaped still
// answers, so true means that its parent has collected it.
bool is_reaped(pid_t pid) {
    errno = 0;
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

class ChildProcessTest : public ::testing::Test {
  protected:
    // Runs after the test body's locals are destroyed, so the ChildProcess objects have already
    // let go of their children.
    void TearDown() override { EXPECT_EQ(test::child_pids(), std::vector<pid_t>{}); }
};

TEST_F(ChildProcessTest, ReportsHowTheChildEnded) {
    struct Case {
        std::vector<std::string> command;
        int status;
    };
    // An exit code is reported as it is and a signal as its negative: the shell that kills itself
    // ($$ is its own pid) gives -9.
    const Case cases[] = {
        {{"/bin/true"}, 0},
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/sh", "-c", "kill -9 $$"}, -SIGKILL},
        {{"true"}, 0},  // no "/": found on the search path
    };
    for (const auto& [command, status] : cases) {
        ChildProcess child(command);
        EXPECT_EQ(child.wait_for(10s), status) << command.back();
    }
}

TEST_F(ChildProcessTest, WaitForReturnsNothingWhileTheChildRuns) {
    ChildProcess child({"/bin/sleep", "30"});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait_for(200ms), std::nullopt);
    // Only the lower bound is checked, as a busy machine can stretch the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
}

TEST_F(ChildProcessTest, TerminateAndKillEndTheChild) {
    struct Case {
        void (ChildProcess::*end)();
        int status;
    };
    for (const auto& [end, status] :
         {Case{&ChildProcess::terminate, -SIGTERM}, Case{&ChildProcess::kill, -SIGKILL}}) {
        ChildProcess child({"/bin/sleep", "30"});
        (child.*end)();
        EXPECT_EQ(child.wait_for(10s), status);
        // Relies on pid() still giving the old number after the child is reaped.
        EXPECT_TRUE(is_reaped(child.pid()));
        // Once reaped its pid may be another process's: signals are no longer sent.
        EXPECT_NO_THROW(child.terminate());
        EXPECT_NO_THROW(child.kill());
    }
}

TEST_F(ChildProcessTest, StartFailuresNameTheProgram) {
    test::TempFolder folder;
    const auto not_executable = folder.write("plain", "#!/bin/sh\n");
    // With no execute bit set for anyone, even root is refused, so the case also holds in a run as
    // root.
    std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read);
    struct Case {
        std::string program;
        const char* kind;
        std::string text;
    };
    const std::string missing = (folder.path() / "missing").string();
    const Case cases[] = {
        {missing, "FileNotFoundError", "[Errno 2] No such file or directory: '" + missing + "'"},
        {"zok-no-such-program", "FileNotFoundError",
         "[Errno 2] No such file or directory: 'zok-no-such-program'"},
        {not_executable.string(), "PermissionError",
         "[Errno 13] Permission denied: '" + not_executable.string() + "'"},
        {folder.path().string(), "PermissionError",
         "[Errno 13] Permission denied: '" + folder.path().string() + "'"},
    };
    for (const auto& [program, kind, text] : cases) {
        SCOPED_TRACE(program);
        // The init-capture is there because not every compiler lets a lambda capture a structured
        // binding directly.
        const Failure failure =
            test::failure_of([&program = program] { ChildProcess child({program}); });
        EXPECT_EQ(failure.kind(), kind);
        EXPECT_EQ(failure.text(), text);
    }
}

TEST_F(ChildProcessTest, StandardStreamsAreDiscarded) {
    // The child has to be running still while its descriptors are looked up, as the links under
    // /proc go when it ends.
    ChildProcess child({"/bin/sleep", "30"});
    for (int descriptor : {0, 1, 2}) {
        const auto link =
            "/proc/" + std::to_string(child.pid()) + "/fd/" + std::to_string(descriptor);
        EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/null") << descriptor;
    }
}

TEST_F(ChildProcessTest, DestructionEndsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        ChildProcess child({"/bin/sleep", "30"});
        // Copied out because the object is gone by the time the pid is checked.
        pid = child.pid();
    }
    EXPECT_TRUE(is_reaped(pid));
}

TEST_F(ChildProcessTest, MovingHandsTheChildOver) {
    ChildProcess first({"/bin/sleep", "30"});
    const pid_t first_pid = first.pid();
    ChildProcess holder(std::move(first));
    EXPECT_FALSE(first.holds_process());
    EXPECT_EQ(holder.pid(), first_pid);
    // Assigning over a holder must end and reap the child it had, or that sleep would run on with
    // no owner.
    holder = ChildProcess({"/bin/sleep", "30"});
    EXPECT_TRUE(is_reaped(first_pid));
    EXPECT_NE(holder.pid(), first_pid);
}

TEST_F(ChildProcessTest, ChildEndsOnTerminateEvenWhenStartedFromAThreadBlockingIt) {
    std::optional<ChildProcess> child;
    std::thread starter([&] {
        sigset_t terminate;
        sigemptyset(&terminate);
        sigaddset(&terminate, SIGTERM);
        // A signal mask passes through fork and exec. If the child kept this one, SIGTERM would
        // stay pending and the wait below would run out after 10 s.
        pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
        child.emplace(std::vector<std::string>{"/bin/sleep", "30"});
    });
    starter.join();
    child->terminate();
    EXPECT_EQ(child->wait_for(10s), -SIGTERM);
}

// A shell in a group of its own that starts a long sleep, writes the sleep's
// pid into a file and then waits for it, or with `leave` ends at once.
struct ShellWithAChild {
    // The pid is written to a ".part" file and then renamed, so once pid_file exists its content
    // is complete. Without "; wait" the shell exits while the sleep runs on in its group.
    ShellWithAChild(const test::TempFolder& folder, bool leave)
        : pid_file(folder.path() / "pid"),
          shell(
              {"/bin/sh", "-c",
               "sleep 30 & echo $! > '" + pid_file.string() + ".part' && mv '" + pid_file.string() +
                   ".part' '" + pid_file.string() + "'" + (leave ? "" : "; wait")},
              ChildProcess::Group::own) {}

    // Gives -1 when the file does not appear in time, which the caller checks before using the
    // pid.
    pid_t grandchild() const {
        pid_t pid = -1;
        if (test::wait_for([&] { return std::filesystem::exists(pid_file); })) {
            std::ifstream(pid_file) >> pid;
        }
        return pid;
    }

    // Has to stay declared before shell: members are initialized in this order, and shell's
    // command is built from this path.
    std::filesystem::path pid_file;
    ChildProcess shell;
};

TEST_F(ChildProcessTest, ChildInAGroupOfItsOwnTakesItsChildrenAlong) {
    struct Case {
        const char* name;
        void (*end)(ChildProcess& shell);
        bool leave;
    };
    const Case cases[] = {
        {"terminate", [](ChildProcess& shell) { shell.terminate(); }, false},
        {"kill", [](ChildProcess& shell) { shell.kill(); }, false},
        {"destroy", [](ChildProcess& shell) { shell = ChildProcess(); }, false},
        // Its leader ended but is not reaped yet: the group still answers.
        {"terminate after the shell ended", [](ChildProcess& shell) { shell.terminate(); }, true},
    };
    for (const auto& [name, end, leave] : cases) {
        SCOPED_TRACE(name);
        test::TempFolder folder;
        ShellWithAChild tree(folder, leave);
        // Noted now, since the "destroy" case empties tree.shell.
        const pid_t leader = tree.shell.pid();
        const pid_t grandchild = tree.grandchild();
        ASSERT_GT(grandchild, 0);
        EXPECT_EQ(getpgid(leader), leader);
        EXPECT_EQ(getpgid(grandchild), leader);
        if (leave) {
            // Without this wait the signal could reach a shell that is still running, and the case
            // would test nothing new.
            ASSERT_TRUE(test::wait_for([&] { return test::has_ended(leader); }));
        }
        // Shows that the sleep outlived everything so far, so its end below comes from the action
        // under test.
        ASSERT_FALSE(test::has_ended(grandchild));

        EXPECT_NO_THROW(end(tree.shell));
        EXPECT_TRUE(test::wait_for([&] { return test::has_ended(grandchild); }, 5s));
        // After "destroy" there is no process left to wait for.
        if (tree.shell.holds_process()) {
            EXPECT_TRUE(tree.shell.wait_for(5s).has_value());
        }
    }
}

TEST_F(ChildProcessTest, ChildEndsWhenItsParentProcessIsEndedAnyWay) {
    // SIGKILL leaves the keeper no chance to clean up, so the child's end cannot depend on code
    // the keeper runs.
    for (const int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal_number);
        test::PipedChild keeper({ZOK_CHILD_KEEPER_PATH});
        const std::optional<std::string> line = keeper.read_line(10s);
        ASSERT_TRUE(line.has_value());
        const pid_t child = std::stoi(*line);
        // The thread that started it has ended: that alone must not end it.
        std::this_thread::sleep_for(200ms);
        ASSERT_FALSE(test::has_ended(child));

        // Sent directly, as PipedChild's terminate() knows only SIGTERM.
        ASSERT_EQ(::kill(keeper.pid(), signal_number), 0);
        ASSERT_TRUE(keeper.wait_for(10s).has_value());
        EXPECT_TRUE(test::wait_for([&] { return test::has_ended(child); }, 5s));
    }
}

}  // namespace
}  // namespace zok
