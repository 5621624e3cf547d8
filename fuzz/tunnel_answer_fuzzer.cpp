// Any body the tunnel agent's API may send is read without a throw, and a
// public address taken from it is a host name or IPv4 address with a port
// from 1 to 65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "net/address_text.h"
#include "server/ngrok_tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const zok::TunnelAnswer answer = zok::read_tunnel_answer(body, 9999);
    if (const auto* address = std::get_if<zok::PublicAddress>(&answer)) {
        if (!zok::is_host_name_or_ipv4(address->host)) std::abort();
        if (address->port.empty() || address->port.size() > 5 || address->port[0] == '0') {
            std::abort();
        }
        for (const char c : address->port) {
            if (c < '0' || c > '9') std::abort();
        }
        if (std::stoi(address->port) > 65535) std::abort();
    }
    return 0;
}
