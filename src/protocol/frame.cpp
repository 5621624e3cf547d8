#include "protocol/frame.h"

#include <algorithm>

#include "base/failure.h"

namespace zok {

namespace {

// Applies what is left of the deadline as the socket's time-out for the next
// wait, and restores the socket's own time-out afterwards; tells the limits'
// observer what each receive brought.
class DeadlineScope {
  public:
    DeadlineScope(Socket& socket, const FrameLimits& limits)
        : socket_(socket),
          saved_(socket.timeout()),
          deadline_(limits.deadline),
          on_received_(limits.on_received) {}
    ~DeadlineScope() {
        if (deadline_) socket_.set_timeout(saved_);
    }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

    void before_wait() {
        if (!deadline_) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw timed_out();
        socket_.set_timeout(saved_ ? std::min(*saved_, left) : left);
    }

    void after_receive(std::size_t count) const {
        if (count > 0 && on_received_) on_received_(count);
    }

  private:
    Socket& socket_;
    Timeout saved_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::function<void(std::size_t)> on_received_;
};

bool receive_exactly(Socket& socket, std::span<std::uint8_t> buffer, DeadlineScope& scope) {
    while (!buffer.empty()) {
        scope.before_wait();
        const std::size_t received = socket.receive_some(buffer);
        scope.after_receive(received);
        if (received == 0) return false;
        buffer = buffer.subspan(received);
    }
    return true;
}

}  // namespace

std::array<std::uint8_t, FRAME_HEADER_SIZE> encode_frame_header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t decode_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE> header) {
    return static_cast<std::uint32_t>(header[0]) << 24 |
           static_cast<std::uint32_t>(header[1]) << 16 |
           static_cast<std::uint32_t>(header[2]) << 8 | static_cast<std::uint32_t>(header[3]);
}

void send_data(Socket& socket, std::span<const std::uint8_t> data) {
    if (data.size() > MAX_FRAME_LENGTH) {
        throw Failure(OVERFLOW_ERROR,
                      "payload of " + std::to_string(data.size()) + " bytes does not fit a frame");
    }
    const auto header = encode_frame_header(static_cast<std::uint32_t>(data.size()));
    socket.send_all(header);
    socket.send_all(data);
}

bool receive_exactly(Socket& socket, std::span<std::uint8_t> buffer) {
    DeadlineScope scope(socket, {});
    return receive_exactly(socket, buffer, scope);
}

std::optional<std::uint32_t> receive_frame_header(Socket& socket) {
    std::array<std::uint8_t, FRAME_HEADER_SIZE> header{};
    if (!receive_exactly(socket, header)) return std::nullopt;
    return decode_frame_header(header);
}

std::optional<Bytes> receive_data(Socket& socket, const FrameLimits& limits) {
    DeadlineScope scope(socket, limits);
    std::array<std::uint8_t, FRAME_HEADER_SIZE> header{};
    if (!receive_exactly(socket, header, scope)) return std::nullopt;
    const std::uint32_t length = decode_frame_header(header);
    if (length > limits.max_length) {
        throw Failure(VALUE_ERROR, "frame of " + std::to_string(length) +
                                       " bytes exceeds the limit of " +
                                       std::to_string(limits.max_length));
    }
    // The buffer grows as bytes arrive: the announced length is not trusted
    // with memory up front.
    Bytes payload;
    std::array<std::uint8_t, RECEIVE_PIECE_SIZE> piece{};
    while (payload.size() < length) {
        const std::size_t wanted = std::min<std::size_t>(piece.size(), length - payload.size());
        scope.before_wait();
        const std::size_t received = socket.receive_some(std::span(piece).first(wanted));
        scope.after_receive(received);
        if (received == 0) return std::nullopt;
        payload.insert(payload.end(), piece.begin(),
                       piece.begin() + static_cast<std::ptrdiff_t>(received));
    }
    return payload;
}

}  // namespace zok
