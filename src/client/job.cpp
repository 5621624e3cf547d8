#include "client/job.h"

#include "base/background_thread.h"

namespace zok {

bool Job::wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ended_changed_.wait_for(lock, limit, [this] { return ended_; });
}

void Job::mark_ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_changed_.notify_all();
}

void Job::run(std::function<void()> body) {
    start_background_thread("Job", shared_from_this(), [body = std::move(body)](Job& job) {
        // Ended however body ends, so a failed job is waited for no longer.
        struct EndsJob {
            Job& job;
            ~EndsJob() { job.mark_ended(); }
        } ends{job};
        body();
    });
}

}  // namespace zok
