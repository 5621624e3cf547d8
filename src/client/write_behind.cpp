/*
 * Lets one thread fill buffers while another writes them out in order. A buffer's index moves from
 * free_ to acquired_ to queued_, and back to free_ after its write; mutex_ guards these and
 * changed_ wakes both sides. Each acquire() needs its submit() before the next, as acquired_ holds
 * one index. finish() must come before destruction, because the destructor drops pieces still
 * queued.
 */
#include "client/write_behind.h"

namespace zok {

WriteBehind::WriteBehind(Writer write, std::size_t buffer_count, std::size_t buffer_size)
    : write_(std::move(write)), buffers_(buffer_count, Bytes(buffer_size)) {
    for (std::size_t i = 0; i < buffer_count; ++i) free_.push_back(i);
    thread_ = std::thread([this] { run(); });
}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void WriteBehind::throw_if_failed() {
    if (failure_) std::rethrow_exception(failure_);
}

std::span<std::uint8_t> WriteBehind::acquire() {
    std::unique_lock lock(mutex_);
    // Blocks while every buffer is in use, which is what bounds the memory held; a failure also
    // ends the wait.
    changed_.wait(lock, [this] { return failure_ || !free_.empty(); });
    throw_if_failed();
    acquired_ = free_.back();
    free_.pop_back();
    return buffers_[acquired_];
}

void WriteBehind::submit(std::span<const std::uint8_t> part) {
    {
        std::lock_guard lock(mutex_);
        throw_if_failed();
        if (part.empty()) {
            // Nothing to write, so the buffer is free again at once.
            free_.push_back(acquired_);
        } else {
            const auto offset = static_cast<std::size_t>(part.data() - buffers_[acquired_].data());
            queued_.push_back({acquired_, offset, part.size()});
        }
    }
    changed_.notify_all();
}

void WriteBehind::finish() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last piece may have been taken but still be in the middle
    // of its write.
    changed_.wait(lock, [this] { return failure_ || (queued_.empty() && !writing_); });
    throw_if_failed();
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        const Piece piece = queued_.front();
        queued_.pop_front();
        writing_ = true;
        // Written without the lock, so the other thread can go on acquiring and submitting; this
        // buffer is in neither list meanwhile.
        lock.unlock();
        // Caught here so that the owning thread sees the failure, not terminate().
        std::exception_ptr failure;
        try {
            write_(std::span(buffers_[piece.buffer]).subspan(piece.offset, piece.length));
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        writing_ = false;
        free_.push_back(piece.buffer);
        if (failure) failure_ = failure;
        changed_.notify_all();
        // No later piece is written after a failure; failure_ stays set, so later calls rethrow
        // it.
        if (failure_) return;
    }
}

}  // namespace zok
