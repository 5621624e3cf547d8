#include "nat/stun_client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <string>

#include "base/console.h"
#include "base/failure.h"
#include "net/endpoint.h"
#include "net/socket.h"

namespace zok {

namespace {

constexpr std::size_t HEADER_SIZE = 20;
constexpr std::size_t ATTRIBUTE_HEADER_SIZE = 4;
constexpr std::size_t ADDRESS_VALUE_SIZE = 8;
constexpr std::size_t MAX_DATAGRAM_SIZE = 1024;
constexpr std::uint16_t MAPPED_ADDRESS = 0x0001;
constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
constexpr auto RESPONSE_TIMEOUT = std::chrono::seconds(3);

std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
}

void append_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void append_u32(Bytes& out, std::uint32_t value) {
    append_u16(out, static_cast<std::uint16_t>(value >> 16));
    append_u16(out, static_cast<std::uint16_t>(value));
}

// Bytes 2-3 hold the port, bytes 4-7 the IPv4 address; the family byte is
// not looked at.
MappedAddress decode_address(std::span<const std::uint8_t> value, bool xored) {
    std::uint16_t port = read_u16(value, 2);
    std::array<std::uint8_t, 4> address{value[4], value[5], value[6], value[7]};
    if (xored) {
        port = static_cast<std::uint16_t>(port ^ (StunClient::MAGIC_COOKIE >> 16));
        for (std::size_t i = 0; i < address.size(); ++i) {
            address[i] ^= static_cast<std::uint8_t>(StunClient::MAGIC_COOKIE >> (24 - 8 * i));
        }
    }
    std::string ip;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i > 0) ip += '.';
        ip += std::to_string(address[i]);
    }
    return MappedAddress{ip, port};
}

// Whether a datagram carries this transaction's id where a STUN header has it.
bool carries_transaction(std::span<const std::uint8_t> data,
                         const StunClient::TransactionId& transaction_id) {
    return data.size() >= HEADER_SIZE &&
           std::equal(transaction_id.begin(), transaction_id.end(), data.begin() + 8);
}

// The first datagram from the server with this transaction's id, or nothing
// when none comes in time. Anything else on the port is passed over: a
// peer's punch (peers punch this very port) or an answer forged from
// elsewhere must not void the lookup.
std::optional<Datagram> answer_from(Socket& socket, const Endpoint& server,
                                    const StunClient::TransactionId& transaction_id) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + RESPONSE_TIMEOUT;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) return std::nullopt;
        std::optional<Datagram> datagram = socket.receive_from_within(MAX_DATAGRAM_SIZE, left);
        if (!datagram) return std::nullopt;
        if (datagram->source == server && carries_transaction(datagram->data, transaction_id)) {
            return datagram;
        }
    }
}

StunClient::TransactionId random_transaction_id() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<unsigned> byte(0, 255);
    StunClient::TransactionId id{};
    for (auto& part : id) part = static_cast<std::uint8_t>(byte(engine));
    return id;
}

}  // namespace

const std::vector<StunServer> StunClient::STUN_SERVERS = {
    {"stun.l.google.com", 19302},
    {"stun1.l.google.com", 19302},
    {"stun2.l.google.com", 19302},
    {"stun.cloudflare.com", 3478},
};

Bytes StunClient::create_binding_request(const TransactionId& transaction_id) {
    Bytes request;
    request.reserve(HEADER_SIZE);
    append_u16(request, BINDING_REQUEST);
    append_u16(request, 0);
    append_u32(request, MAGIC_COOKIE);
    request.insert(request.end(), transaction_id.begin(), transaction_id.end());
    return request;
}

std::optional<MappedAddress> StunClient::parse_binding_response(std::span<const std::uint8_t> data,
                                                                const TransactionId& expected) {
    if (data.size() < HEADER_SIZE) return std::nullopt;
    if (read_u16(data, 0) != BINDING_RESPONSE) return std::nullopt;
    if (!std::equal(expected.begin(), expected.end(), data.begin() + 8)) return std::nullopt;

    std::size_t offset = HEADER_SIZE;
    while (offset < data.size()) {
        if (data.size() - offset < ATTRIBUTE_HEADER_SIZE) break;
        const std::uint16_t type = read_u16(data, offset);
        const std::size_t length = read_u16(data, offset + 2);
        const std::size_t value_offset = offset + ATTRIBUTE_HEADER_SIZE;
        if (length > data.size() - value_offset) break;
        if ((type == MAPPED_ADDRESS || type == XOR_MAPPED_ADDRESS) &&
            length >= ADDRESS_VALUE_SIZE) {
            return decode_address(data.subspan(value_offset, length), type == XOR_MAPPED_ADDRESS);
        }
        // Values are padded to a multiple of 4 bytes.
        offset = value_offset + (length + 3) / 4 * 4;
    }
    return std::nullopt;
}

std::optional<MappedAddress> StunClient::get_external_address(
    std::uint16_t local_port, const std::vector<StunServer>& servers, Cancellation* cancellation) {
    const auto cancelled = [cancellation] {
        return cancellation != nullptr && cancellation->cancelled();
    };
    for (const StunServer& server : servers) {
        if (cancelled()) return std::nullopt;
        try {
            Socket socket = Socket::udp();
            // Closing wakes the wait below and lets go of the port at once.
            const Cancellation::Watch close_on_cancel(cancellation, socket);
            socket.set_timeout(RESPONSE_TIMEOUT);
            // The mapping of interest is the one for this very port, so the
            // socket binds it instead of an ephemeral one.
            socket.bind({"0.0.0.0", local_port});
            const Endpoint address = resolve(server.host, server.port);
            const TransactionId transaction_id = random_transaction_id();
            socket.send_to(create_binding_request(transaction_id), address.ip, address.port);
            const std::optional<Datagram> answer = answer_from(socket, address, transaction_id);
            // A server that does not answer in time is as good as one that fails.
            if (!answer) throw timed_out();
            socket.close();
            const auto mapped = parse_binding_response(answer->data, transaction_id);
            if (mapped && mapped->port != 0) return mapped;
        } catch (const std::exception& error) {
            if (cancelled()) return std::nullopt;
            print_line("STUN error with " + server.host + ": " + report_of(error).text);
        }
    }
    return std::nullopt;
}

}  // namespace zok
