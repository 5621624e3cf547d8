#include "client/job.h"

#include <exception>
#include <thread>

#include "base/console.h"
#include "base/failure.h"

namespace zok {

bool Job::wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_for(lock, limit, [this] { return ended_; });
}

void Job::run(std::function<void()> body) {
    std::thread([this, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& error) {
            print_line("Job failed: " + report_of(error).kind_and_text());
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_changed_.notify_all();
    }).detach();
}

}  // namespace zok
