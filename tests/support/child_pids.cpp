/*
 * Finds processes by reading /proc instead of waiting on them, so looking never reaps a child and
 * zombies still show up. Both queries go through read_stat: child_pids keeps the entries whose
 * parent field is this process, has_ended judges one pid by its state. A process that vanishes
 * before its stat file is read counts as gone.
 */
#include "support/child_pids.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace zok::test {

namespace {

// The state and parent fields of /proc/PID/stat; false when there is none.
bool read_stat(const std::filesystem::path& stat_file, char& state, pid_t& parent) {
    std::ifstream stat(stat_file);
    std::string line;
    if (!std::getline(stat, line)) return false;  // gone meanwhile
    // "pid (command) state ppid ...": the command may hold spaces and ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    // For "7 (a) b) S 3" the cut after the last ")" leaves " S 3", so state is S and parent is 3.
    std::istringstream rest(line.substr(close + 1));
    return static_cast<bool>(rest >> state >> parent);
}

}  // namespace

std::vector<pid_t> child_pids() {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, status] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number: "self" fails at once, "12ab" stops before its end.
        if (status != std::errc() || end != name.data() + name.size()) continue;
        char state = 0;
        pid_t parent = 0;
        if (read_stat(entry.path() / "stat", state, parent) && parent == getpid()) {
            children.push_back(pid);
        }
    }
    return children;
}

bool has_ended(pid_t pid) {
    char state = 0;
    pid_t parent = 0;
    if (!read_stat("/proc/" + std::to_string(pid) + "/stat", state, parent)) return true;
    return state == 'Z' || state == 'X';
}

}  // namespace zok::test
