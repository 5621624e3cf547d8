#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "net/cancellation.h"

namespace zok {

// What a fetching command starts: work on a thread of its own that reports
// through callbacks and can be cancelled at any moment. Its owner may wait,
// bounded, for it to be done, its files cleaned up included. Always held by a
// std::shared_ptr, which its thread shares.
class Job : public std::enable_shared_from_this<Job> {
  public:
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Any thread: the job stops as soon as it can, its open connection at
    // once.
    void cancel() { cancellation_.cancel(); }
    bool cancelled() const { return cancellation_.cancelled(); }
    // True once the job's thread is done, within `limit`.
    bool wait_ended(std::chrono::milliseconds limit);

  protected:
    Job() = default;
    ~Job() = default;

    // Runs body on a background thread (base/background_thread.h) that
    // holds the job; what body throws is printed as "Job failed: ...".
    void run(std::function<void()> body);
    Cancellation& cancellation() { return cancellation_; }

  private:
    void mark_ended();

    Cancellation cancellation_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
};

}  // namespace zok
