#include "ui/ui_poster.h"

#include <QMetaObject>
#include <QObject>

namespace zok {

UiPoster::UiPoster(QObject* target) : target_(target) {}

void UiPoster::post(std::function<void()> work) {
    // Holding the lock while posting keeps clear() from returning, and so the
    // target from being destroyed, while the event is handed over.
    std::lock_guard lock(mutex_);
    if (target_ == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
}

void UiPoster::clear() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

}  // namespace zok
