// Starts "sleep 30" in a group of its own from a thread that ends at once,
// prints the sleep's pid on a line, then waits until it is ended itself.
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "sys/child_process.h"

int main() {
    std::optional<zok::ChildProcess> child;
    std::thread([&child] {
        child.emplace(std::vector<std::string>{"/bin/sleep", "30"}, zok::ChildProcess::Group::own);
    }).join();
    std::cout << child->pid() << std::endl;
    for (;;) pause();
}
