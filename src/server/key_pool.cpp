/*
 * Keeps a queue of derived keys that one background thread fills and downloads empty. The thread
 * sleeps on taken_ until a place is free, derives without the lock, then announces the key on
 * added_. take() falls back to deriving in its caller's thread.
 */
#include "server/key_pool.h"

#include <exception>
#include <utility>

namespace zok {

SaltedKey derive_salted_key(const std::string& token) {
    SaltedKey salted;
    secure_random(salted.salt);
    salted.key = Crypto::derive_key(token, salted.salt);
    return salted;
}

KeyPool::KeyPool(std::string token, std::size_t size) : token_(std::move(token)), size_(size) {}

void KeyPool::fill() {
    std::lock_guard lock(mutex_);
    if (filler_.joinable()) return;
    filler_ = std::jthread([this](std::stop_token stop) { keep_filled(std::move(stop)); });
}

SaltedKey KeyPool::take() {
    {
        std::unique_lock lock(mutex_);
        // With no derivation under way there is nothing to wait for, and a second taker goes
        // straight to its own.
        if (ready_.empty() && deriving_ && !awaited_) {
            awaited_ = true;
            // Also wakes when deriving ends without a key, as after a failure. Another taker may
            // have emptied the queue again, so it is checked once more below.
            added_.wait(lock, [this] { return !ready_.empty() || !deriving_; });
            awaited_ = false;
        }
        if (!ready_.empty()) {
            const SaltedKey salted = ready_.front();
            ready_.pop_front();
            taken_.notify_one();
            return salted;
        }
    }
    return derive_salted_key(token_);
}

std::size_t KeyPool::ready() const {
    std::lock_guard lock(mutex_);
    return ready_.size();
}

void KeyPool::keep_filled(std::stop_token stop) {
    try {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // The stop token wakes this wait too; otherwise a full pool could not be
                // destroyed, since joining would wait forever.
                taken_.wait(lock, stop, [this] { return ready_.size() < size_; });
                if (stop.stop_requested()) break;
                deriving_ = true;
            }
            // Derived without the lock, so that takers of ready keys are not
            // held up.
            const SaltedKey salted = derive_salted_key(token_);
            std::lock_guard lock(mutex_);
            ready_.push_back(salted);
            deriving_ = false;
            added_.notify_all();
        }
    } catch (const std::exception&) {
        // Without ready keys every download derives its own, and reports a
        // failure to derive as its own.
    }
    // Reached on stop and on failure alike. Left at true, deriving_ would keep a waiting taker
    // asleep for good.
    std::lock_guard lock(mutex_);
    deriving_ = false;
    added_.notify_all();
}

}  // namespace zok
