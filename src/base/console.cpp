/*
 * Hands each diagnostic line to one replaceable sink, or to standard output while none is set,
 * under a single process-wide lock.
 */
#include "base/console.h"

#include <cstdio>
#include <mutex>

namespace zok {

namespace {

std::mutex& console_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const std::string&)>& console_sink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

}  // namespace

void print_line(std::string_view line) {
    std::lock_guard lock(console_mutex());
    // Held while the sink runs, so a sink must not call print_line or set_print_sink itself.
    if (console_sink()) {
        console_sink()(std::string(line));
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_print_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(console_mutex());
    console_sink() = std::move(sink);
}

}  // namespace zok
