#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include "net/socket.h"

namespace zok {

// Every message on a connection is one frame: a 4-byte big-endian length,
// then that many bytes.
inline constexpr std::size_t FRAME_HEADER_SIZE = 4;
inline constexpr std::uint64_t MAX_FRAME_LENGTH = std::numeric_limits<std::uint32_t>::max();
// Payload bytes are read in pieces of at most this size.
inline constexpr std::size_t RECEIVE_PIECE_SIZE = 8192;

std::array<std::uint8_t, FRAME_HEADER_SIZE> encode_frame_header(std::uint32_t length);
std::uint32_t decode_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE> header);

// Writes the length of data, then data, each in full. Throws on a socket
// failure, and when data is too long for a frame.
void send_data(Socket& socket, std::span<const std::uint8_t> data);

// The least a peer must keep sending at: `bytes` in every `window`, the
// first counted from the start of the receive.
struct ReceivePace {
    std::uint64_t bytes = 0;
    std::chrono::milliseconds window{0};
};

// Limits a receiver puts on a frame it did not ask for.
struct FrameLimits {
    std::uint64_t max_length = MAX_FRAME_LENGTH;
    // The whole frame must have arrived by then, ...
    std::optional<std::chrono::steady_clock::time_point> deadline{};
    // ... moved later by this much for each mebibyte, or part of one, that
    // the frame's length announces.
    std::chrono::milliseconds time_per_mebibyte{0};
    // Bytes coming slower fail the frame, however far its deadline.
    std::optional<ReceivePace> pace{};
    // Told the count of every receive as it comes, the length's bytes
    // included: a receiver that watches several callers sees which of them
    // make progress.
    std::function<void(std::size_t count)> on_received{};
};

// Receives one frame in parts, within its limits: each wait takes the
// socket's own time-out, shortened to what is left of the deadline and of a
// pace window not yet met, and the socket's time-out is restored at the end.
// Waits past the deadline or a window that brought too little fail with
// TimeoutError.
class FrameReceiver {
  public:
    FrameReceiver(Socket& socket, FrameLimits limits);
    ~FrameReceiver();
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;

    // The frame's length; nothing when the peer closed first. A length over
    // the limit fails with ValueError before any of the frame is read.
    std::optional<std::uint32_t> receive_length();
    // Exactly buffer.size() of the frame's bytes; false when the peer closed
    // first.
    bool receive(std::span<std::uint8_t> buffer);
    // One receive of at most buffer.size() bytes; 0 when the peer closed.
    std::size_t receive_some(std::span<std::uint8_t> buffer);

  private:
    void before_wait();

    Socket& socket_;
    const Timeout saved_;
    FrameLimits limits_;
    std::chrono::steady_clock::time_point window_end_;
    std::uint64_t window_bytes_ = 0;
};

// What receive_data reads: the payload, or nothing when the peer closed the
// connection before the frame was complete.
std::optional<Bytes> receive_data(Socket& socket, const FrameLimits& limits = {});

// Reads exactly buffer.size() bytes; false when the peer closed first.
bool receive_exactly(Socket& socket, std::span<std::uint8_t> buffer);

// Reads a frame's 4-byte length; nothing when the peer closed first.
std::optional<std::uint32_t> receive_frame_header(Socket& socket);

}  // namespace zok
