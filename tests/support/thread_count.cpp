/*
 * Counts the calling process's threads as the entries of /proc/self/task, one for each thread.
 */
#include "support/thread_count.h"

#include <filesystem>
#include <iterator>

namespace zok::test {

std::size_t thread_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace zok::test
