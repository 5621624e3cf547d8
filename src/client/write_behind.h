#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/bytes.h"

namespace zok {

// Hands pieces to a writer running on a thread of its own, so that receiving
// the next piece overlaps with writing the last one. A fixed pool of buffers
// bounds the memory: when every buffer waits to be written, acquire() waits.
//
// A failure of the writer is kept and thrown again on the owning thread by
// the next acquire(), submit() or finish(). Destroying it without finish()
// drops what was not written yet and stops the thread.
class WriteBehind {
  public:
    using Writer = std::function<void(std::span<const std::uint8_t>)>;

    WriteBehind(Writer write, std::size_t buffer_count, std::size_t buffer_size);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // A free buffer of buffer_size bytes, to fill and pass to submit().
    std::span<std::uint8_t> acquire();
    // Queues a part (maybe all, maybe none) of the buffer acquire() returned
    // last.
    void submit(std::span<const std::uint8_t> part);
    // Waits until everything submitted is written.
    void finish();

  private:
    struct Piece {
        std::size_t buffer;
        std::size_t offset;
        std::size_t length;
    };

    void run();
    void throw_if_failed();

    Writer write_;
    std::vector<Bytes> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> free_;
    std::deque<Piece> queued_;
    std::size_t acquired_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace zok
