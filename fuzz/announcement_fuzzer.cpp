// Any datagram heard on the discovery port is read without a throw, and an
// announcement that is taken holds only values the window may show as they
// are: ports in range, and a public address that is empty or dotted IPv4.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "discovery/announcement.h"
#include "net/address_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zok::DatagramReading reading =
        zok::read_announcement(std::span<const std::uint8_t>(data, size), "192.0.2.7");
    if (const auto* announcement = std::get_if<zok::Announcement>(&reading)) {
        if (announcement->peer_ip != "192.0.2.7") std::abort();
        if (announcement->peer_port < 1 || announcement->peer_port > 65535) std::abort();
        if (announcement->external_port &&
            (*announcement->external_port < 0 || *announcement->external_port > 65535)) {
            std::abort();
        }
        if (announcement->external_ip && !announcement->external_ip->empty() &&
            !zok::is_dotted_ipv4(*announcement->external_ip)) {
            std::abort();
        }
    }
    return 0;
}
