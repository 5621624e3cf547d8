#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "net/endpoint.h"
#include "protocol/wire_json.h"
#include "server/p2p_server.h"
#include "support/bytes_text.h"

namespace zok::test {

inline constexpr std::string_view PASSWORD = "secret";

// A frame holding the payload, as a client would send it.
Bytes frame(std::string_view payload);
Bytes request_frame(const Json& request);

// What came back over one connection, cut into its complete frames.
struct Reply {
    Bytes raw;  // every byte the server sent before it closed
    std::vector<Bytes> frames;
    std::size_t rest = 0;  // bytes after the last complete frame

    std::optional<Json> response() const;  // the first frame, as JSON
    std::string response_text() const;     // the first frame, as text
};

Reply cut_frames(Bytes raw);

// Reads until the peer closes (a reset counts as closing).
Bytes read_until_closed(Socket& socket);

// Runs handle_client on its own thread for one loopback connection that
// sends `sent` and reads until the server closes. Like a real caller it
// keeps its side open after a whole frame; after anything else it ends its
// sending side, as a caller that gives up does, unless told to stay open.
Reply serve_one(P2PServer& server, const Bytes& sent,
                std::optional<Endpoint> client_address = std::nullopt, bool stay_open = false);

// As serve_one, over a local socket pair instead of TCP.
Reply serve_paired(P2PServer& server, const Bytes& sent,
                   const Endpoint& client_address = {"127.0.0.1", 50000});

std::vector<std::string> lines_starting_with(const std::vector<std::string>& lines,
                                             std::string_view prefix);

// How many lines those that start with the prefix stand for: each itself,
// and the held-back ones it counts (" (ほかN回)").
std::uint64_t told(const std::vector<std::string>& lines, std::string_view prefix);

}  // namespace zok::test
