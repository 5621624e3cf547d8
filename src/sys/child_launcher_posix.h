#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace zok {

// Starts a program with its standard streams on /dev/null, every signal at
// its default and none blocked, and a parent-death signal (SIGKILL), so that
// it ends with this process however this process ends. Returns once the
// program runs; throws the system's failure about the program when it is not
// there or may not be run. A program name with a "/" is a path; one without
// is looked up on the search path.
pid_t launch_child(const std::vector<std::string>& command, bool lead_new_group);

}  // namespace zok
