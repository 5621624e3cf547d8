#pragma once

#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

namespace zok {

// The edge of a background thread: prints what left its body as
// "{name} failed: Kind - text" ("{name} failed: unknown failure" for what is
// no std::exception). Nothing leaves it, not even a failure to print.
void report_thread_failure(std::string_view name, std::exception_ptr failure) noexcept;

// Runs body(*object) on a detached std::thread, which never keeps the process
// alive. The thread holds object until body is done, so the object outlives
// the thread however long it runs, and catches at its edge (see
// report_thread_failure). `name` must outlive the thread, as a literal does.
// Throws std::system_error, with body dropped, when no thread can be started.
template <typename Object, typename Body>
void start_background_thread(std::string_view name, std::shared_ptr<Object> object, Body body) {
    std::thread([name, object = std::move(object), body = std::move(body)]() mutable noexcept {
        try {
            body(*object);
        } catch (...) {
            report_thread_failure(name, std::current_exception());
        }
    }).detach();
}

}  // namespace zok
