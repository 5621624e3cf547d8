#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QObject;

namespace zok {

// Hands work from any thread to the UI thread. The work runs in the event
// loop of the target's thread, in the order posted, unless the target was
// cleared before: a background thread that outlives the window then posts
// into nothing. Always held by a std::shared_ptr, which background threads
// share, so it outlives them.
class UiPoster : public std::enable_shared_from_this<UiPoster> {
  public:
    explicit UiPoster(QObject* target);
    UiPoster(const UiPoster&) = delete;
    UiPoster& operator=(const UiPoster&) = delete;

    // Any thread. Work posted after clear() is dropped.
    void post(std::function<void()> work);

    // UI thread, before the target goes away. Work already queued for a
    // destroyed target never runs: Qt discards the events of a deleted object.
    void clear();

  private:
    // UI thread: runs the work posted so far.
    void run_posted();

    std::mutex mutex_;
    QObject* target_;
    // The work itself passes from thread to thread here, under mutex_, and
    // not through Qt's event queue, whose locking a race detector cannot see
    // in a Qt not built for it; the event only wakes the UI thread.
    std::vector<std::function<void()>> posted_;
    bool wake_up_queued_ = false;
};

}  // namespace zok
