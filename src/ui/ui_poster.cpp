#include "ui/ui_poster.h"

#include <QMetaObject>
#include <QObject>
#include <utility>

namespace zok {

UiPoster::UiPoster(QObject* target) : target_(target) {}

void UiPoster::post(std::function<void()> work) {
    // Holding the lock while posting keeps clear() from returning, and so the
    // target from being destroyed, while the wake-up is handed over.
    std::lock_guard lock(mutex_);
    if (target_ == nullptr) {
        return;
    }
    posted_.push_back(std::move(work));
    if (wake_up_queued_) {
        return;
    }
    wake_up_queued_ = true;
    QMetaObject::invokeMethod(
        target_,
        [poster = weak_from_this()] {
            if (const std::shared_ptr<UiPoster> alive = poster.lock()) {
                alive->run_posted();
            }
        },
        Qt::QueuedConnection);
}

void UiPoster::run_posted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        work.swap(posted_);
        wake_up_queued_ = false;
    }
    for (const std::function<void()>& next : work) {
        next();
    }
}

void UiPoster::clear() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

}  // namespace zok
