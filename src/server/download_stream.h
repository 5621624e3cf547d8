#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "net/socket.h"
#include "protocol/crypto.h"
#include "protocol/payload.h"
#include "server/key_pool.h"
#include "sys/file_handle.h"

namespace zok {

inline constexpr std::size_t DOWNLOAD_PIECE_SIZE = 1024 * 1024;

// How a download's bytes are protected: the mode and the password token,
// and in strong mode where its key comes from (derived on the spot without).
struct PayloadProtection {
    PayloadMode mode;
    std::string token;
    KeyPool* keys = nullptr;
};

// One file on its way to a client as a single frame, streamed in pieces of
// DOWNLOAD_PIECE_SIZE so that memory stays bounded.
//
// Everything that can fail before the client is answered happens in the
// constructor; in strong mode that includes a first pass over the file, since
// the container's tag comes before its ciphertext. The second pass encrypts
// the same bytes again with the same key and nonce.
class DownloadStream {
  public:
    // Streams from the file alone (a regular file open for reading); its
    // path only names it in failures. Throws Failure when the file cannot be
    // read or its protected bytes would not fit a frame. The first pass
    // ends with a broken pipe as soon as the caller has gone: it may take
    // seconds over a large file, and nobody waits for it then.
    DownloadStream(FileHandle file, std::filesystem::path path,
                   std::optional<PayloadProtection> protection, const Socket& caller);
    DownloadStream(const DownloadStream&) = delete;
    DownloadStream& operator=(const DownloadStream&) = delete;

    // The length of the frame's payload: the file's size after protection.
    std::uint64_t payload_size() const { return payload_size_; }

    // Sends the whole frame. When the file changes size or cannot be read
    // any more, it throws before the frame is complete, so the client never
    // takes a short or mixed payload for the file.
    void send_frame(Socket& socket);

  private:
    // Reads exactly buffer.size() bytes at offset.
    void read_piece(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    void check_unchanged() const;
    // Reads the file piece by piece, checking it has not changed, and hands
    // each piece (which it may change in place) to use.
    void for_each_piece(const std::function<void(std::span<std::uint8_t> piece)>& use) const;
    // A sealer for one pass over the file; every pass seals alike.
    PayloadSealer sealer() const;
    // Sends the file's bytes as they are, without copying them.
    void send_unchanged(Socket& socket) const;

    FileHandle file_;
    std::filesystem::path path_;
    std::optional<PayloadProtection> protection_;
    std::uint64_t file_size_ = 0;
    std::uint64_t payload_size_ = 0;
    Key key_{};
    Nonce nonce_{};
    // In strong mode only, sent in front of the sealed pieces.
    std::optional<EncodedContainerHeader> container_header_;
};

}  // namespace zok
