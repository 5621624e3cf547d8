// Whatever a server sends back, the client's listing and download calls
// return a result or fail with a Failure, never anything else; a download
// that succeeds returns the payload frame's bytes, unprotected.
//
// The first byte picks the call (listing or download) and the client's
// password mode (none, strong, fallback); the rest is what the server sends,
// through a local socket pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "base/failure.h"
#include "client/p2p_client.h"
#include "net/socket.h"

namespace {

enum class Password { none, strong, fallback };

// The server's end stays open for the whole call, so that the client's
// request always finds a reader.
struct ScriptedServer {
    std::optional<zok::Socket> end;

    zok::P2PClient::Connector connector(std::span<const std::uint8_t> answer) {
        return [this, answer] {
            auto [client, server] = zok::Socket::pair();
            server.send_all(answer);
            server.shutdown_send();
            end = std::move(server);
            return std::move(client);
        };
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool download = (data[0] & 1) != 0;
    const auto password = static_cast<Password>((data[0] >> 1) % 3);
    ScriptedServer server;
    zok::P2PClient client(
        "127.0.0.1", 9, password == Password::none ? "" : "secret", password != Password::none,
        10000,
        password == Password::fallback ? zok::PayloadMode::fallback : zok::PayloadMode::strong,
        server.connector(std::span<const std::uint8_t>(data + 1, size - 1)));
    try {
        if (download) {
            const zok::Bytes bytes = client.download_file("a.txt");
            if (bytes.size() + 1 > size) std::abort();
        } else {
            client.get_file_list();
        }
    } catch (const zok::Failure&) {
    }
    return 0;
}
