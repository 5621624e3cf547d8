/*
 * Plays the client side of one connection to a P2PServer and gathers what comes back. serve_one
 * and serve_paired run handle_client on a thread, send the bytes, drain their own end and only
 * then join the thread; cut_frames turns the drained bytes into a Reply. The log helpers at the
 * end work on plain lines and need no server.
 */
#include "server_test_support.h"

#include <algorithm>
#include <array>
#include <regex>
#include <thread>

#include "base/failure.h"
#include "protocol/frame.h"
#include "support/loopback.h"

namespace zok::test {

Bytes frame(std::string_view payload) {
    const auto header = encode_frame_header(static_cast<std::uint32_t>(payload.size()));
    Bytes bytes(FRAME_HEADER_SIZE + payload.size());
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(payload.begin(), payload.end(), bytes.begin() + FRAME_HEADER_SIZE);
    return bytes;
}

Bytes request_frame(const Json& request) { return frame(to_wire_json(request)); }

std::optional<Json> Reply::response() const {
    if (frames.empty()) return std::nullopt;
    return parse_wire_json(response_text());
}

std::string Reply::response_text() const { return frames.empty() ? "" : text_of(frames[0]); }

Reply cut_frames(Bytes raw) {
    Reply reply;
    std::size_t at = 0;
    // at never passes raw.size(), so the subtraction cannot wrap below zero.
    while (raw.size() - at >= FRAME_HEADER_SIZE) {
        const std::uint32_t length = decode_frame_header(
            std::span<const std::uint8_t, FRAME_HEADER_SIZE>(raw.data() + at, FRAME_HEADER_SIZE));
        // A header announcing 10 bytes with only 4 behind it ends the loop here, and rest then
        // counts that header plus the 4 bytes.
        if (raw.size() - at - FRAME_HEADER_SIZE < length) break;
        const auto begin = raw.begin() + static_cast<std::ptrdiff_t>(at + FRAME_HEADER_SIZE);
        reply.frames.emplace_back(begin, begin + length);
        at += FRAME_HEADER_SIZE + length;
    }
    // Taken before the move below, after which raw's size can no longer be relied on.
    reply.rest = raw.size() - at;
    reply.raw = std::move(raw);
    return reply;
}

Bytes read_until_closed(Socket& socket) {
    socket.set_timeout(std::chrono::seconds(60));
    Bytes received;
    std::array<std::uint8_t, 65536> buffer{};
    try {
        for (;;) {
            const std::size_t count = socket.receive_some(buffer);
            if (count == 0) break;
            received.insert(received.end(), buffer.begin(),
                            buffer.begin() + static_cast<std::ptrdiff_t>(count));
        }
    } catch (const Failure& failure) {
        // Any other failure ends the read, and the bytes gathered before it are still returned.
        if (failure.kind() == TIMEOUT_ERROR) throw;
    }
    return received;
}

namespace {

// True for exactly one frame: a short payload, a trailing byte or a second frame all make it
// false.
bool is_whole_frame(const Bytes& sent) {
    if (sent.size() < FRAME_HEADER_SIZE) return false;
    const auto header = std::span(sent).first<FRAME_HEADER_SIZE>();
    return sent.size() == FRAME_HEADER_SIZE + std::size_t{decode_frame_header(header)};
}

}  // namespace

Reply serve_one(P2PServer& server, const Bytes& sent, std::optional<Endpoint> client_address,
                bool stay_open) {
    auto pair = make_loopback_pair();
    const Endpoint address = client_address.value_or(pair.client_address);
    // The lambda is mutable so that the captured socket can be moved on into handle_client. The
    // server is captured by reference, which holds because the thread is joined before the return.
    std::thread handler([&server, socket = std::move(pair.server), address]() mutable {
        server.handle_client(std::move(socket), address);
    });
    try {
        pair.client.send_all(sent);
        if (!stay_open && !is_whole_frame(sent)) pair.client.shutdown_send();
    } catch (const Failure&) {
        // The server may close before it has read everything.
    }
    // Drain before joining: a server blocked on sending a large reply could not finish while
    // nobody reads, and join would wait forever.
    Bytes raw = read_until_closed(pair.client);
    handler.join();
    return cut_frames(std::move(raw));
}

Reply serve_paired(P2PServer& server, const Bytes& sent, const Endpoint& client_address) {
    auto [client, served] = Socket::pair();
    std::thread handler([&server, socket = std::move(served), client_address]() mutable {
        server.handle_client(std::move(socket), client_address);
    });
    try {
        client.send_all(sent);
        if (!is_whole_frame(sent)) client.shutdown_send();
    } catch (const Failure&) {
        // The server may close before it has read everything.
    }
    Bytes raw = read_until_closed(client);
    handler.join();
    return cut_frames(std::move(raw));
}

std::vector<std::string> lines_starting_with(const std::vector<std::string>& lines,
                                             std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
}

std::uint64_t told(const std::vector<std::string>& lines, std::string_view prefix) {
    static const std::regex counted(R"( \(ほか(\d+)回\)$)");
    std::uint64_t total = 0;
    for (const auto& line : lines_starting_with(lines, prefix)) {
        std::smatch match;
        // A line "x" adds 1 and "x (ほか3回)" adds 1 + 3, so the two together give 5.
        total += 1 + (std::regex_search(line, match, counted) ? std::stoull(match[1]) : 0);
    }
    return total;
}

}  // namespace zok::test
