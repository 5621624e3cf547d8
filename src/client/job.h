#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "net/cancellation.h"

namespace zok {

// What a fetching command starts: work on a thread of its own that reports
// through callbacks and can be cancelled at any moment. Its owner may wait,
// bounded, for it to be done, its files cleaned up included.
class Job {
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

    // Runs body on a detached thread. Body holds the job, so the job
    // outlives the thread; nothing it throws leaves the thread.
    void run(std::function<void()> body);
    Cancellation& cancellation() { return cancellation_; }

  private:
    Cancellation cancellation_;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
};

}  // namespace zok
