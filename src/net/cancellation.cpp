/*
 * Stops work in other threads through one flag and a list of watched sockets, both guarded by one
 * mutex. A cancel sets the flag, closes the listed sockets and wakes the waiters. Nothing resets
 * the flag, so a cancelled object stays cancelled.
 */
#include "net/cancellation.h"

#include <algorithm>

#include "base/failure.h"
#include "net/socket.h"

namespace zok {

void Cancellation::cancel() {
    // Closing under the lock keeps a Watch, and so its socket, from ending
    // meanwhile; close() only waits for the socket's own users to leave.
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    for (Socket* socket : watched_) socket->close();
    changed_.notify_all();
}

bool Cancellation::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Cancellation::wait_for(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return cancelled_; });
}

void Cancellation::throw_if_cancelled() const {
    if (cancelled()) throw Failure(CANCELLED_ERROR, "cancelled");
}

Cancellation::Watch::Watch(Cancellation* cancellation, Socket& socket)
    : cancellation_(cancellation), socket_(&socket) {
    if (cancellation_ == nullptr) return;
    std::lock_guard lock(cancellation_->mutex_);
    // Checked under the lock that cancel() holds while it sets the flag and walks the list: a
    // socket is either closed here or listed in time to be closed there.
    if (cancellation_->cancelled_) {
        socket_->close();
    } else {
        cancellation_->watched_.push_back(socket_);
    }
}

Cancellation::Watch::~Watch() {
    if (cancellation_ == nullptr) return;
    std::lock_guard lock(cancellation_->mutex_);
    auto& watched = cancellation_->watched_;
    watched.erase(std::remove(watched.begin(), watched.end(), socket_), watched.end());
}

}  // namespace zok
