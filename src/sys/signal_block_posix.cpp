/*
 * Blocks one signal in the calling thread for the object's lifetime and, before restoring the old
 * mask, takes off one that became pending meanwhile, so the object must be destroyed on the thread
 * that made it.
 */
#include "sys/signal_block_posix.h"

#include <cerrno>
#include <ctime>

#include <pthread.h>

namespace zok {

SignalBlock::SignalBlock(int signal) : signal_(signal) {
    sigemptyset(&blocked_);
    sigaddset(&blocked_, signal_);
    was_pending_ = pending();
    pthread_sigmask(SIG_BLOCK, &blocked_, &saved_);
}

SignalBlock::~SignalBlock() {
    // One pending before the call belongs to someone else.
    if (!was_pending_ && pending()) {
        const timespec no_wait{};
        // Polls without waiting, and goes round again only when interrupted.
        while (::sigtimedwait(&blocked_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

bool SignalBlock::pending() const {
    sigset_t set;
    sigemptyset(&set);
    ::sigpending(&set);
    return sigismember(&set, signal_) == 1;
}

}  // namespace zok
