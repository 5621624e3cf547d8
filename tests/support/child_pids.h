#pragma once

#include <vector>

#include <sys/types.h>

namespace zok::test {

// The children of this process that still run or have not been reaped.
std::vector<pid_t> child_pids();

// Whether a process, maybe not a child of this one, has ended: gone, or a
// zombie its parent has not reaped yet.
bool has_ended(pid_t pid);

}  // namespace zok::test
