#include "server/download_stream.h"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "net/failure.h"
#include "protocol/digest.h"
#include "protocol/frame.h"
#include "server/shared_folder.h"

namespace zok {

namespace {

Failure changed(const std::filesystem::path& path) {
    return Failure(OS_ERROR, "File changed while it was being sent: '" + path.string() + "'");
}

}  // namespace

DownloadStream::DownloadStream(FileDescriptor file, std::filesystem::path path,
                               std::optional<PayloadProtection> protection)
    : file_(std::move(file)), path_(std::move(path)), protection_(std::move(protection)) {
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) throw path_failure(errno, path_);
    file_size_ = static_cast<std::uint64_t>(status.st_size);
    const PayloadMode mode = protection_ ? protection_->mode : PayloadMode::fallback;
    payload_size_ = protection_ ? protected_size(mode, file_size_) : file_size_;
    if (payload_size_ > MAX_FRAME_LENGTH) {
        throw Failure("OverflowError", "File too large to send: " + std::to_string(payload_size_) +
                                           " bytes, a frame holds at most " +
                                           std::to_string(MAX_FRAME_LENGTH));
    }
    if (protection_ && protection_->mode == PayloadMode::strong) {
        const SaltedKey salted = protection_->keys != nullptr
                                     ? protection_->keys->take()
                                     : derive_salted_key(protection_->token);
        salt_ = salted.salt;
        key_ = salted.key;
        secure_random(nonce_);
        tag_ = seal(nullptr);
    }
}

void DownloadStream::read_piece(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    while (!buffer.empty()) {
        const ssize_t count =
            ::pread(file_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR) continue;
            throw path_failure(errno, path_);
        }
        if (count == 0) throw changed(path_);
        buffer = buffer.subspan(static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
}

void DownloadStream::check_unchanged() const {
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0) throw path_failure(errno, path_);
    if (static_cast<std::uint64_t>(status.st_size) != file_size_) throw changed(path_);
}

void DownloadStream::for_each_piece(
    const std::function<void(std::uint64_t offset, std::span<std::uint8_t> piece)>& use) const {
    Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_PIECE_SIZE, file_size_)));
    for (std::uint64_t offset = 0; offset < file_size_;) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file_size_ - offset));
        const std::span<std::uint8_t> bytes(piece.data(), length);
        read_piece(offset, bytes);
        check_unchanged();
        use(offset, bytes);
        offset += length;
    }
}

Tag DownloadStream::seal(Socket* socket) const {
    AesGcm sealer(key_, nonce_, AesGcm::Direction::encrypt);
    for_each_piece([&](std::uint64_t, std::span<std::uint8_t> bytes) {
        sealer.update(bytes, bytes);
        if (socket != nullptr) socket->send_all(bytes);
    });
    return sealer.finish_encrypt();
}

void DownloadStream::send_plain(Socket& socket) const {
    for (std::uint64_t offset = 0; offset < file_size_;) {
        check_unchanged();
        const auto length = static_cast<std::size_t>(
            std::min<std::uint64_t>(DOWNLOAD_PIECE_SIZE, file_size_ - offset));
        const std::size_t sent =
            socket.send_file_some(file_.get(), static_cast<std::int64_t>(offset), length);
        if (sent == 0) throw changed(path_);
        offset += sent;
    }
}

void DownloadStream::send_masked(Socket& socket) const {
    const Sha256Digest key = sha256(as_bytes(protection_->token));
    for_each_piece([&](std::uint64_t offset, std::span<std::uint8_t> bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[(offset + i) % key.size()];
        socket.send_all(bytes);
    });
}

void DownloadStream::send_frame(Socket& socket) {
    check_unchanged();
    socket.send_all(encode_frame_header(static_cast<std::uint32_t>(payload_size_)));
    if (!protection_) {
        send_plain(socket);
    } else if (protection_->mode == PayloadMode::fallback) {
        send_masked(socket);
    } else {
        Bytes header;
        header.reserve(CONTAINER_HEADER_SIZE);
        header.insert(header.end(), salt_.begin(), salt_.end());
        header.insert(header.end(), nonce_.begin(), nonce_.end());
        header.insert(header.end(), tag_.begin(), tag_.end());
        socket.send_all(header);
        seal(&socket);
    }
}

}  // namespace zok
