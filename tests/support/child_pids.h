#pragma once

#include <vector>

#include <sys/types.h>

namespace zok::test {

// The children of this process that still run or have not been reaped.
std::vector<pid_t> child_pids();

}  // namespace zok::test
