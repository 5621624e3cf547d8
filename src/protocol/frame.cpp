/*
 * Sends and receives length-prefixed frames over a socket, with optional limits on size, total
 * time and pace. Before each socket read, before_wait works out how long the read may block and
 * sets that as the socket's time-out. receive_length must run before the payload is read, since it
 * consumes the header and moves the deadline by the announced size. receive_data ties these steps
 * together, while receive_exactly and receive_frame_header use a receiver with default limits.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <utility>

#include "base/failure.h"

namespace zok {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MEBIBYTE = 1024 * 1024;

}  // namespace

FrameReceiver::FrameReceiver(Socket& socket, FrameLimits limits)
    : socket_(socket), saved_(socket.timeout()), limits_(std::move(limits)) {
    if (limits_.pace) window_end_ = Clock::now() + limits_.pace->window;
}

FrameReceiver::~FrameReceiver() {
    // Without a deadline or pace, before_wait leaves the time-out alone, so there is nothing to
    // restore.
    if (limits_.deadline || limits_.pace) socket_.set_timeout(saved_);
}

void FrameReceiver::before_wait() {
    if (!limits_.deadline && !limits_.pace) return;
    const auto now = Clock::now();
    std::optional<Clock::time_point> until = limits_.deadline;
    if (limits_.pace) {
        // Windows are judged only here, just before a read. With 1000 bytes per 10 s, 999 bytes at
        // the window's end fail, while 1000 open a new window that starts now, not at the old end.
        if (now >= window_end_) {
            if (window_bytes_ < limits_.pace->bytes) throw timed_out();
            window_end_ = now + limits_.pace->window;
            window_bytes_ = 0;
        }
        // A window already met needs no wake-up at its end.
        if (window_bytes_ < limits_.pace->bytes) {
            until = std::min(until.value_or(window_end_), window_end_);
        }
    }
    if (!until) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now);
    // The cast drops fractions, so with less than one millisecond left the receive already counts
    // as timed out.
    if (left.count() <= 0) throw timed_out();
    socket_.set_timeout(saved_ ? std::min(*saved_, left) : left);
}

std::size_t FrameReceiver::receive_some(std::span<std::uint8_t> buffer) {
    before_wait();
    const std::size_t received = socket_.receive_some(buffer);
    window_bytes_ += received;
    if (received > 0 && limits_.on_received) limits_.on_received(received);
    return received;
}

bool FrameReceiver::receive(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        const std::size_t received = receive_some(buffer);
        if (received == 0) return false;
        buffer = buffer.subspan(received);
    }
    return true;
}

std::optional<std::uint32_t> FrameReceiver::receive_length() {
    std::array<std::uint8_t, FRAME_HEADER_SIZE> header{};
    if (!receive(header)) return std::nullopt;
    const std::uint32_t length = decode_frame_header(header);
    if (length > limits_.max_length) {
        throw Failure(VALUE_ERROR, "frame of " + std::to_string(length) +
                                       " bytes exceeds the limit of " +
                                       std::to_string(limits_.max_length));
    }
    if (limits_.deadline) {
        // Rounds up to whole mebibytes: 1 byte counts as 1, 1048577 bytes as 2, and an empty frame
        // adds nothing. The 64-bit MEBIBYTE keeps the sum from overflowing.
        const auto mebibytes = static_cast<long>((length + MEBIBYTE - 1) / MEBIBYTE);
        *limits_.deadline += limits_.time_per_mebibyte * mebibytes;
    }
    return length;
}

std::array<std::uint8_t, FRAME_HEADER_SIZE> encode_frame_header(std::uint32_t length) {
    // Most significant byte first: 258 becomes 0, 0, 1, 2.
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t decode_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE> header) {
    return static_cast<std::uint32_t>(header[0]) << 24 |
           static_cast<std::uint32_t>(header[1]) << 16 |
           static_cast<std::uint32_t>(header[2]) << 8 | static_cast<std::uint32_t>(header[3]);
}

void send_data(Socket& socket, std::span<const std::uint8_t> data) {
    // Checked before anything is sent, as the cast below would otherwise cut the length to its low
    // 32 bits.
    if (data.size() > MAX_FRAME_LENGTH) {
        throw Failure(OVERFLOW_ERROR,
                      "payload of " + std::to_string(data.size()) + " bytes does not fit a frame");
    }
    const auto header = encode_frame_header(static_cast<std::uint32_t>(data.size()));
    socket.send_all(header);
    socket.send_all(data);
}

bool receive_exactly(Socket& socket, std::span<std::uint8_t> buffer) {
    return FrameReceiver(socket, {}).receive(buffer);
}

std::optional<std::uint32_t> receive_frame_header(Socket& socket) {
    return FrameReceiver(socket, {}).receive_length();
}

std::optional<Bytes> receive_data(Socket& socket, const FrameLimits& limits) {
    FrameReceiver receiver(socket, limits);
    const std::optional<std::uint32_t> length = receiver.receive_length();
    if (!length) return std::nullopt;
    // The buffer grows as bytes arrive: the announced length is not trusted
    // with memory up front.
    Bytes payload;
    std::array<std::uint8_t, RECEIVE_PIECE_SIZE> piece{};
    // A frame of length 0 skips the loop and gives an empty payload, distinct from nothing.
    while (payload.size() < *length) {
        // Asks for no more than the frame still lacks, so the next frame's bytes stay in the
        // socket. With 1808 bytes left, the request is for 1808, not 8192.
        const std::size_t wanted = std::min<std::size_t>(piece.size(), *length - payload.size());
        const std::size_t received = receiver.receive_some(std::span(piece).first(wanted));
        if (received == 0) return std::nullopt;
        payload.insert(payload.end(), piece.begin(),
                       piece.begin() + static_cast<std::ptrdiff_t>(received));
    }
    return payload;
}

}  // namespace zok
