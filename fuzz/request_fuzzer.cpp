// Whatever a caller sends, the connection handler answers with at most one
// well-formed response (a frame holding a JSON object with a "status"),
// followed only by a download's payload frame, and closes the connection;
// and the file outside the shared folder, behind its link "out", is never
// sent.
//
// The bytes travel through a local socket pair into a real server over a
// real folder; the first byte picks the server (no password, a password in
// either mode). Blocking is off, so that no input changes how the next is
// answered (blocking has tests of its own).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "base/bytes.h"
#include "base/failure.h"
#include "net/socket.h"
#include "protocol/frame.h"
#include "protocol/payload.h"
#include "protocol/wire_json.h"
#include "server/p2p_server.h"

namespace {

namespace fs = std::filesystem;

// No file inside the folder has this size, so an answer that announces it
// (or it and a strong container's header) carries the outside file.
constexpr std::size_t OUTSIDE_SIZE = 777;

// A shared folder with a file, a file in a subfolder and a link that leads
// out of it; removed at exit.
class Share {
  public:
    Share() {
        root_ = fs::temp_directory_path() / ("zok-request-fuzz-" + std::to_string(getpid()));
        fs::create_directories(root_ / "share" / "sub");
        write(root_ / "share" / "a.txt", "hello");
        write(root_ / "share" / "sub" / "b.bin", std::string(300, 'b'));
        write(root_ / "secret.txt", std::string(OUTSIDE_SIZE, 'X'));
        fs::create_symlink(root_ / "secret.txt", root_ / "share" / "out");
    }
    ~Share() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    fs::path folder() const { return root_ / "share"; }

  private:
    static void write(const fs::path& path, const std::string& text) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) std::abort();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }

    fs::path root_;
};

std::shared_ptr<zok::P2PServer> make_server(const Share& share, bool use_password,
                                            zok::PayloadMode mode) {
    return std::make_shared<zok::P2PServer>(
        share.folder(), use_password ? "secret" : "", 9, use_password, false,
        [](const std::string&) {}, zok::TunnelAgentSettings{}, mode);
}

// Everything the server sent, up to its close; nothing when the close reset
// the connection (the request was not read to its end), since a reset may
// drop what was sent before it.
std::optional<zok::Bytes> read_all(zok::Socket& socket) {
    zok::Bytes received;
    std::array<std::uint8_t, 4096> piece{};
    for (;;) {
        std::size_t count = 0;
        try {
            count = socket.receive_some(piece);
        } catch (const zok::Failure&) {
            return std::nullopt;
        }
        if (count == 0) return received;
        received.insert(received.end(), piece.begin(), piece.begin() + static_cast<long>(count));
    }
}

// The length of the frame at the start of bytes, when it is all there.
std::optional<std::size_t> frame_length(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < zok::FRAME_HEADER_SIZE) return std::nullopt;
    const std::size_t length = zok::decode_frame_header(bytes.first<zok::FRAME_HEADER_SIZE>());
    if (bytes.size() - zok::FRAME_HEADER_SIZE < length) return std::nullopt;
    return length;
}

void check_answer(std::span<const std::uint8_t> answer) {
    if (answer.empty()) return;
    const std::optional<std::size_t> length = frame_length(answer);
    if (!length) std::abort();
    const auto payload = answer.subspan(zok::FRAME_HEADER_SIZE, *length);
    const zok::Json response = zok::parse_wire_json(zok::as_text(payload));
    if (!response.is_object() || !response.contains("status")) std::abort();
    const auto rest = answer.subspan(zok::FRAME_HEADER_SIZE + *length);
    if (rest.empty()) return;
    // Only a download's success is followed, by exactly one frame.
    if (response["status"] != "success" || !response.contains("size")) std::abort();
    const std::optional<std::size_t> file_length = frame_length(rest);
    if (!file_length || rest.size() != zok::FRAME_HEADER_SIZE + *file_length) std::abort();
    if (response["size"] != *file_length) std::abort();
    if (*file_length == OUTSIDE_SIZE || *file_length == OUTSIDE_SIZE + zok::CONTAINER_HEADER_SIZE) {
        std::abort();
    }
}

// A caller that sent one whole frame waits for the answer with its side
// open, as real callers do; after anything else it ends its sending, so
// that the server reads the end at once instead of waiting out its deadline.
bool is_one_frame(std::span<const std::uint8_t> sent) {
    const std::optional<std::size_t> length = frame_length(sent);
    return length && sent.size() == zok::FRAME_HEADER_SIZE + *length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Share share;
    static const std::array<std::shared_ptr<zok::P2PServer>, 3> servers = {
        make_server(share, false, zok::PayloadMode::strong),
        make_server(share, true, zok::PayloadMode::strong),
        make_server(share, true, zok::PayloadMode::fallback),
    };
    if (size == 0) return 0;
    const std::shared_ptr<zok::P2PServer>& server = servers[data[0] % servers.size()];
    const std::span<const std::uint8_t> sent(data + 1, size - 1);

    auto [client, served] = zok::Socket::pair();
    client.send_all(sent);
    if (!is_one_frame(sent)) client.shutdown_send();
    server->handle_client(std::move(served), {"10.0.0.1", 40000});
    if (const std::optional<zok::Bytes> answer = read_all(client)) check_answer(*answer);
    return 0;
}
