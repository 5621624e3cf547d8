// The server in a process of its own (zok_test_host) runs out of descriptors:
// the test lowers the process's RLIMIT_NOFILE and fills it with idle callers.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/socket.h"
#include "protocol/digest.h"
#include "protocol/frame.h"
#include "protocol/wire_json.h"
#include "server_test_support.h"
#include "support/loopback.h"
#include "support/piped_child.h"
#include "support/temp_folder.h"

namespace zok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// User and system CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    // Fields after the command's closing parenthesis start at the third.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    return std::stol(values.at(14 - 3)) + std::stol(values.at(15 - 3));
}

// The lowest limit of descriptors under which the process has `free` numbers
// left to open: descriptors are numbered, and it may hold some high ones.
rlim_t limit_leaving(pid_t pid, int free) {
    std::set<int> used;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        used.insert(std::stoi(entry.path().filename().string()));
    }
    int number = 0;
    for (int left = free; left > 0 || used.contains(number); ++number) {
        if (!used.contains(number)) --left;
    }
    return static_cast<rlim_t>(number);
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

Socket connect_to(std::uint16_t port) {
    Socket socket = Socket::tcp();
    socket.set_timeout(10s);
    socket.connect("127.0.0.1", port);
    return socket;
}

std::string listing_answer(Socket& socket) {
    return test::cut_frames(test::read_until_closed(socket)).response_text();
}

TEST(DescriptorLimit, FailingAcceptsPauseAndAreCountedThenServingComesBack) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers in the host probe memory through a pipe, so they fail "
                    "themselves once it has no descriptor left";
#endif
    test::TempFolder folder;
    folder.write("share/a.txt", "hello");
    const fs::path log = folder.path() / "server.log";
    test::PipedChild host(
        {ZOK_TEST_HOST_PATH, (folder.path() / "share").string(), "--log", log.string()});
    const auto ports = host.read_line(60s);
    ASSERT_TRUE(ports && ports->starts_with("PORTS ")) << ports.value_or("nothing");
    std::istringstream words(ports->substr(6));
    int direct = 0;
    words >> direct;
    const auto port = static_cast<std::uint16_t>(direct);

    rlimit original{};
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    const rlimit lowered{limit_leaving(host.pid(), 2), original.rlim_max};
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

    // Idle callers take the last descriptors; the one after them stays in
    // the listening queue while every accept fails.
    const std::string too_many = "[エラー] [Errno 24] Too many open files";
    const auto out_of_descriptors = [&] {
        return !test::lines_starting_with(lines_of(log), too_many).empty();
    };
    std::vector<Socket> callers;
    while (!out_of_descriptors() && callers.size() < 30) {
        callers.push_back(connect_to(port));
        test::wait_for(out_of_descriptors, 500ms);
    }
    ASSERT_TRUE(out_of_descriptors());
    Socket waiting = std::move(callers.back());
    callers.pop_back();
    send_data(waiting, as_bytes(to_wire_json(Json{{"command", "list"}})));

    const auto begin = Clock::now();
    const long ticks_before = cpu_ticks(host.pid());
    std::this_thread::sleep_for(3s);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu_share = static_cast<double>(cpu_ticks(host.pid()) - ticks_before) /
                             static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    EXPECT_LT(cpu_share, 0.25);
    const auto failures = test::lines_starting_with(lines_of(log), too_many);
    // About one line a second; one after the quick first tries tells how
    // many it stands for.
    EXPECT_GE(failures.size(), 2u);
    EXPECT_LE(failures.size(), 8u);
    EXPECT_THAT(failures, ::testing::Contains(::testing::MatchesRegex(".* \\(ほか[0-9]+回\\)")));

    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    callers.clear();
    const std::string listing = R"({"status": "success", "files": [{"name": "a.txt", "size": 5}]})";
    EXPECT_EQ(listing_answer(waiting), listing);
    Socket later = connect_to(port);
    send_data(later, as_bytes(to_wire_json(Json{{"command", "list"}})));
    EXPECT_EQ(listing_answer(later), listing);
    EXPECT_LE(lines_of(log).size(), 20u);

    host.close_input();
    const auto exit = host.wait_for(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
}

}  // namespace
}  // namespace zok
