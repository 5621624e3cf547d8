#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace zok {

inline constexpr const char* ANNOUNCE_TYPE = "ZOK_ANNOUNCE";

// A server heard on the LAN, as one announcement describes it.
struct Announcement {
    std::string peer_ip;  // where the datagram came from
    int peer_port = 0;    // 1 to 65535
    // Each nothing when the announcement left it out.
    std::optional<std::string> external_ip;  // "" or a dotted IPv4 address
    std::optional<int> external_port;        // 0 to 65535
};

// A JSON object that is not an announcement: ignored without a word.
struct OtherMessage {};

// An announcement with a value that cannot be taken.
struct MalformedAnnouncement {
    std::string reason;
};

// Not a JSON object at all.
struct UnreadableDatagram {
    std::string error;
};

using DatagramReading =
    std::variant<Announcement, OtherMessage, MalformedAnnouncement, UnreadableDatagram>;

// Reads one datagram heard on the discovery port from source_ip. Never
// throws for any bytes.
DatagramReading read_announcement(std::span<const std::uint8_t> datagram,
                                  const std::string& source_ip);

}  // namespace zok
