/*
 * Sorts one datagram into one of four outcomes, which the listening side tells apart by variant
 * type. The checks run from general to specific: parseable JSON, an object, the announcement type,
 * then each field. The first check that fails decides the result, so a partly filled Announcement
 * is never returned.
 */
#include "discovery/announcement.h"

#include <string_view>

#include "base/bytes.h"
#include "base/failure.h"
#include "net/address_text.h"
#include "protocol/wire_json.h"

namespace zok {

namespace {

// The value when it is a JSON integer within the range; floats, even whole
// ones, and booleans are not integers here.
std::optional<int> integer_in(const Json& value, int low, int high) {
    // Unsigned values also count as integers in the JSON library, so they must be tested first:
    // 18446744073709551615 read as signed 64-bit would become -1.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // The upper bound is compared unsigned, which needs high to be non-negative; once it
        // holds, the cast for the lower bound cannot overflow.
        if (number <= static_cast<std::uint64_t>(high) &&
            static_cast<std::int64_t>(number) >= low) {
            return static_cast<int>(number);
        }
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= low && number <= high) return static_cast<int>(number);
    }
    return std::nullopt;
}

}  // namespace

DatagramReading read_announcement(std::span<const std::uint8_t> datagram,
                                  const std::string& source_ip) {
    Json message;
    try {
        message = parse_wire_json(as_text(datagram));
    } catch (const Failure& failure) {
        return UnreadableDatagram{failure.text()};
    }
    if (!message.is_object()) {
        return UnreadableDatagram{std::string("announcement is not a JSON object but ") +
                                  message.type_name()};
    }
    const auto type = message.find("type");
    // A "type" that is not a string compares unequal, so it ends here too.
    if (type == message.end() || *type != ANNOUNCE_TYPE) return OtherMessage{};

    Announcement announcement;
    announcement.peer_ip = source_ip;
    const auto port = message.find("port");
    const std::optional<int> peer_port =
        port == message.end() ? std::nullopt : integer_in(*port, 1, 65535);
    if (!peer_port) return MalformedAnnouncement{"\"port\" is not an integer from 1 to 65535"};
    announcement.peer_port = *peer_port;

    if (const auto external_ip = message.find("external_ip"); external_ip != message.end()) {
        // The string test must come first: get_ref throws on another type, and only the parsing
        // above is inside a try.
        if (!external_ip->is_string() ||
            !(external_ip->get_ref<const std::string&>().empty() ||
              is_dotted_ipv4(external_ip->get_ref<const std::string&>()))) {
            return MalformedAnnouncement{"\"external_ip\" is neither empty nor an IPv4 address"};
        }
        announcement.external_ip = external_ip->get<std::string>();
    }
    if (const auto external_port = message.find("external_port"); external_port != message.end()) {
        // A rejected value and a missing key both give nullopt, so the test below must stay inside
        // this branch. 0 passes, as announcement_text sends it for an unknown port.
        announcement.external_port = integer_in(*external_port, 0, 65535);
        if (!announcement.external_port) {
            return MalformedAnnouncement{"\"external_port\" is not an integer from 0 to 65535"};
        }
    }
    return announcement;
}

}  // namespace zok
