#pragma once

#include <cstddef>

namespace zok::test {

// The threads this process runs now.
std::size_t thread_count();

}  // namespace zok::test
