#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zok {

// A child as launch_child() started it. The thread that forked it stays
// until `launcher` is dropped: the kernel sends a child its parent-death
// signal when that thread ends, not only when the process does, so the owner
// keeps `launcher` until the child is reaped.
struct LaunchedChild {
    pid_t pid = -1;
    std::shared_ptr<void> launcher;
};

// Starts a program with its standard streams on /dev/null, every signal at
// its default and none blocked, and a parent-death signal (SIGKILL), so that
// it ends with this process however this process ends. Returns once the
// program runs; throws the system's failure about the program when it is not
// there or may not be run. A program name with a "/" is a path; one without
// is looked up on the search path.
LaunchedChild launch_child(const std::vector<std::string>& command, bool lead_new_group);

}  // namespace zok
