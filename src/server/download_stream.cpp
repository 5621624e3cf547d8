/*
 * Sends one file as a single length-prefixed frame, either as it is or sealed. The constructor
 * fixes the file size and, from it, the payload length that the frame header will promise. In
 * strong mode it also seals the whole file once and keeps only the tag, for the container header.
 * send_frame() then writes the frame header, the container header if there is one, and the bytes.
 * Both passes compare the file's current size with the fixed one at every piece, since a promised
 * length cannot be taken back.
 */
#include "server/download_stream.h"

#include <algorithm>
#include <cerrno>

#include "base/failure.h"
#include "base/path_text.h"
#include "protocol/frame.h"
#include "sys/file_system.h"

namespace zok {

namespace {

Failure changed(const std::filesystem::path& path) {
    return Failure(OS_ERROR, "File changed while it was being sent: '" + utf8_of(path) + "'");
}

std::uint64_t size_of(const FileHandle& file, const std::filesystem::path& path) {
    const std::optional<file_system::Status> status = file_system::status(file);
    if (!status) throw system_failure(file_system::last_error(), utf8_of(path));
    return status->size;
}

}  // namespace

DownloadStream::DownloadStream(FileHandle file, std::filesystem::path path,
                               std::optional<PayloadProtection> protection, const Socket& caller)
    : file_(std::move(file)), path_(std::move(path)), protection_(std::move(protection)) {
    // Read once; every later check compares with this value, and payload_size_ is computed from
    // it.
    file_size_ = size_of(file_, path_);
    const PayloadMode mode = protection_ ? protection_->mode : PayloadMode::fallback;
    payload_size_ = protection_ ? protected_size(mode, file_size_) : file_size_;
    // send_frame() narrows this length to 32 bits for the frame header and relies on this bound.
    if (payload_size_ > MAX_FRAME_LENGTH) {
        throw Failure(OVERFLOW_ERROR, "File too large to send: " + std::to_string(payload_size_) +
                                          " bytes, a frame holds at most " +
                                          std::to_string(MAX_FRAME_LENGTH));
    }
    if (protection_ && protection_->mode == PayloadMode::strong) {
        const SaltedKey salted = protection_->keys != nullptr
                                     ? protection_->keys->take()
                                     : derive_salted_key(protection_->token);
        key_ = salted.key;
        // The key and the nonce must both be in place before sealer() is called, which reads them
        // from the members.
        secure_random(nonce_);
        PayloadSealer first_pass = sealer();
        for_each_piece([&](std::span<std::uint8_t> piece) {
            // Asked before each piece, so a caller that leaves costs at most the piece in hand.
            if (caller.peer_gone()) throw system_failure(EPIPE);
            first_pass.seal(piece);
        });
        container_header_ = encode_container_header({salted.salt, nonce_, *first_pass.finish()});
    }
}

// A read may return less than asked, so the loop moves the span and the offset on by what came.
// EINTR repeats the read, and an end of file before the span is full means the file has shrunk.
void DownloadStream::read_piece(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    while (!buffer.empty()) {
        const std::ptrdiff_t count = file_system::read_at(file_.get(), buffer, offset);
        if (count < 0) {
            const int error_number = file_system::last_error();
            if (error_number == EINTR) continue;
            throw system_failure(error_number, utf8_of(path_));
        }
        if (count == 0) throw changed(path_);
        buffer = buffer.subspan(static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
}

void DownloadStream::check_unchanged() const {
    if (size_of(file_, path_) != file_size_) throw changed(path_);
}

void DownloadStream::for_each_piece(
    const std::function<void(std::span<std::uint8_t> piece)>& use) const {
    // A file smaller than one piece gets a buffer of just its size. A file of 2.5 MiB is handed
    // out as 1 MiB, 1 MiB and 0.5 MiB; an empty file never reaches `use`.
    Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_PIECE_SIZE, file_size_)));
    for (std::uint64_t offset = 0; offset < file_size_;) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file_size_ - offset));
        const std::span<std::uint8_t> bytes(piece.data(), length);
        read_piece(offset, bytes);
        // Checked after the read and before `use`, so a piece read from a file that has meanwhile
        // grown is not passed on.
        check_unchanged();
        use(bytes);
        offset += length;
    }
}

PayloadSealer DownloadStream::sealer() const {
    return protection_->mode == PayloadMode::strong ? PayloadSealer::strong(key_, nonce_)
                                                    : PayloadSealer::masked(protection_->token);
}

void DownloadStream::send_unchanged(Socket& socket) const {
    for (std::uint64_t offset = 0; offset < file_size_;) {
        check_unchanged();
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(DOWNLOAD_PIECE_SIZE, file_size_ - offset));
        // May send less than `length`; the next round goes on from what was really sent.
        const std::size_t sent =
            socket.send_file_some(file_.get(), static_cast<std::int64_t>(offset), length);
        if (sent == 0) throw changed(path_);
        offset += sent;
    }
}

void DownloadStream::send_frame(Socket& socket) {
    check_unchanged();
    socket.send_all(encode_frame_header(static_cast<std::uint32_t>(payload_size_)));
    if (!protection_) {
        send_unchanged(socket);
        return;
    }
    if (container_header_) socket.send_all(*container_header_);
    PayloadSealer sealing = sealer();
    for_each_piece([&](std::span<std::uint8_t> piece) {
        sealing.seal(piece);
        socket.send_all(piece);
    });
}

}  // namespace zok
