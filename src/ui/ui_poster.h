#pragma once

#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace zok {

// Hands work from any thread to the UI thread. The work runs in the event
// loop of the target's thread, unless the target was cleared before: a
// background thread that outlives the window then posts into nothing.
// Background threads hold it in a std::shared_ptr, so it outlives them.
class UiPoster {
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
    std::mutex mutex_;
    QObject* target_;
};

}  // namespace zok
