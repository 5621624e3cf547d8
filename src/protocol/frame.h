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

// Limits a receiver puts on a frame it did not ask for.
struct FrameLimits {
    std::uint64_t max_length = MAX_FRAME_LENGTH;
    // The whole frame must have arrived by then.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Told the count of every receive as it comes, the length's bytes
    // included: a receiver that watches several callers sees which of them
    // make progress.
    std::function<void(std::size_t count)> on_received{};
};

// What receive_data reads: the payload, or nothing when the peer closed the
// connection before the frame was complete.
std::optional<Bytes> receive_data(Socket& socket, const FrameLimits& limits = {});

// Reads exactly buffer.size() bytes; false when the peer closed first.
bool receive_exactly(Socket& socket, std::span<std::uint8_t> buffer);

// Reads a frame's 4-byte length; nothing when the peer closed first.
std::optional<std::uint32_t> receive_frame_header(Socket& socket);

}  // namespace zok
