#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "protocol/crypto.h"

namespace zok {

// A fresh random salt and the key derived under it.
struct SaltedKey {
    Salt salt{};
    Key key{};
};

// Derives a key for the token under a fresh random salt, now.
SaltedKey derive_salted_key(const std::string& token);

// Keys for one password token derived ahead of need, so that a download does
// not wait for its key derivation. Each is under a fresh random salt and is
// handed out once only. Once filling, a thread of the pool's own keeps `size`
// of them ready; it ends with the pool. Thread-safe.
class KeyPool {
  public:
    KeyPool(std::string token, std::size_t size);
    KeyPool(const KeyPool&) = delete;
    KeyPool& operator=(const KeyPool&) = delete;

    // Starts keeping keys ready; later calls do nothing.
    void fill();

    // A key that no one was given before: a ready one, else the one that the
    // filling thread is deriving (another derivation beside it would only
    // slow both down), else one derived now. Only one taker at a time waits
    // for the filling thread, so that a burst of takers uses every core.
    SaltedKey take();

    std::size_t ready() const;

  private:
    void keep_filled(std::stop_token stop);

    const std::string token_;
    const std::size_t size_;
    mutable std::mutex mutex_;
    std::condition_variable_any taken_;
    std::condition_variable added_;
    std::deque<SaltedKey> ready_;
    bool deriving_ = false;  // the filling thread is making a key
    bool awaited_ = false;   // and a taker waits for it
    // Last, so that it ends before the members it uses go; its end waits
    // for a derivation under way.
    std::jthread filler_;
};

}  // namespace zok
