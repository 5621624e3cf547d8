/*
 * Checks ChildProcess on Windows with cmd and a helper program that sleeps, starts a grandchild or
 * sets an event. The helper reports back by its exit code or by a file holding the grandchild's
 * process id. The tests of a whole tree read that id first, end the parent, and then wait on the
 * grandchild by its id.
 */
#include "sys/child_process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "base/failure.h"
#include "support/failure_of.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

using namespace std::chrono_literals;

// The helper program built beside this test.
std::string sleeper_path() {
    // Found through the test's own location, so the working directory does not matter.
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(self).parent_path() / "zok_sleeper.exe").string();
}

bool process_ends_within(DWORD pid, DWORD milliseconds) {
    // SYNCHRONIZE is the only right that waiting on the process needs.
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;  // already gone
    const bool ended = ::WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

TEST(ChildProcessWindows, AMissingProgramIsFileNotFound) {
    const Failure failure = test::failure_of([] {
        ChildProcess({"zok-no-such-program", "tcp", "9999"});
    });
    EXPECT_EQ(failure.kind(), FILE_NOT_FOUND_ERROR);
    EXPECT_NE(failure.text().find("'zok-no-such-program'"), std::string::npos) << failure.text();
}

TEST(ChildProcessWindows, ProgramsOnTheSearchPathAreFound) {
    // The name has neither folder nor extension, so the search has to supply both; 7 comes back
    // unchanged as the exit code.
    ChildProcess child({"cmd", "/c", "exit 7"});
    EXPECT_EQ(child.wait_for(10s), 7);
}

// An inheritable handle of this process stays out of the child: only its
// standard handles go over.
TEST(ChildProcessWindows, InheritsOnlyItsStandardHandles) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Manual reset and not set at first: once set it would stay set, so the check at the end
    // cannot miss it.
    const std::unique_ptr<void, decltype(&::CloseHandle)> event(
        ::CreateEventW(&inheritable, TRUE, FALSE, nullptr), &::CloseHandle);
    ASSERT_NE(event.get(), nullptr);
    // A handle is only a number to the child. The helper ends with 0 when SetEvent fails on it, as
    // it should for a handle that was not inherited.
    ChildProcess child(
        {sleeper_path(), "signal", std::to_string(reinterpret_cast<std::uintptr_t>(event.get()))});
    EXPECT_EQ(child.wait_for(10s), 0);
    // The same number could name some other handle in the child, so the event itself is checked
    // too: a wait of 0 ms times out while it is unset.
    EXPECT_EQ(::WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(ChildProcessWindows, KillEndsItAndWaitReportsTheExit) {
    ChildProcess child({sleeper_path(), "60"});
    EXPECT_TRUE(child.holds_process());
    EXPECT_EQ(child.wait_for(100ms), std::nullopt);
    child.terminate();
    // An end by terminate() shows here as exit code 1, not as a negative signal number.
    EXPECT_EQ(child.wait_for(10s), 1);
}

TEST(ChildProcessWindows, AGroupOfItsOwnEndsWithItsChildren) {
    const test::TempFolder folder;
    const auto pid_file = folder.path() / "grandchild.pid";
    ChildProcess child({sleeper_path(), "60", pid_file.string()}, ChildProcess::Group::own);
    ASSERT_TRUE(test::wait_for([&] { return std::filesystem::exists(pid_file); }, 10s));
    DWORD grandchild = 0;
    // The helper creates the file before it writes the id, so the file's existence is not enough;
    // an empty file leaves 0 and is read again.
    ASSERT_TRUE(test::wait_for(
        [&] {
            std::ifstream(pid_file) >> grandchild;
            return grandchild != 0;
        },
        10s));
    child.kill();
    EXPECT_TRUE(child.wait_for(10s).has_value());
    EXPECT_TRUE(process_ends_within(grandchild, 10000));
}

TEST(ChildProcessWindows, TheDestructorEndsTheTree) {
    const test::TempFolder folder;
    const auto pid_file = folder.path() / "grandchild.pid";
    // Declared outside the block, because the id is needed after the child's destructor has run.
    DWORD grandchild = 0;
    {
        ChildProcess child({sleeper_path(), "60", pid_file.string()}, ChildProcess::Group::own);
        ASSERT_TRUE(test::wait_for(
            [&] {
                // A file that is missing or still empty leaves 0, so one loop covers both waits.
                std::ifstream(pid_file) >> grandchild;
                return grandchild != 0;
            },
            10s));
    }
    EXPECT_TRUE(process_ends_within(grandchild, 10000));
}

}  // namespace
}  // namespace zok
