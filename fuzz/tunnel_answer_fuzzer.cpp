// Any body the tunnel agent's API may send is read without a throw, and a
// public address taken from it is one the body holds: checked against
// nlohmann's own reading of the body, not the reader's, the address is a
// tunnel's "tcp://HOST:PORT" public URL, and it is our tunnel's whenever a
// tunnel's local address ends in our port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "server/ngrok_tunnel.h"

namespace {

constexpr std::uint16_t OUR_PORT = 9999;

bool is_ours(const nlohmann::json& tunnel) {
    const auto config = tunnel.find("config");
    if (config == tunnel.end() || !config->is_object()) return false;
    const auto address = config->find("addr");
    return address != config->end() && address->is_string() &&
           address->get<std::string>().ends_with(":" + std::to_string(OUR_PORT));
}

// Whether a tunnel of the body (ours, when `only_ours`) has a public URL
// that begins "tcp://HOST:PORT" and goes on, if at all, after a ":".
bool holds(const nlohmann::json& tunnels, const zok::PublicAddress& address, bool only_ours) {
    const std::string url = "tcp://" + address.host + ":" + address.port;
    for (const nlohmann::json& tunnel : tunnels) {
        if (!tunnel.is_object() || (only_ours && !is_ours(tunnel))) continue;
        const auto public_url = tunnel.find("public_url");
        if (public_url == tunnel.end() || !public_url->is_string()) continue;
        const std::string text = public_url->get<std::string>();
        if (text == url || text.starts_with(url + ":")) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const zok::TunnelAnswer answer = zok::read_tunnel_answer(body, OUR_PORT);
    const auto* address = std::get_if<zok::PublicAddress>(&answer);
    if (address == nullptr) return 0;
    // Bodies nlohmann does not read (escapes of lone surrogates, which the
    // agent never sends) are left to the other checks.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return 0;
    if (!parsed.is_object() || !parsed.contains("tunnels") || !parsed["tunnels"].is_array()) {
        std::abort();
    }
    const nlohmann::json& tunnels = parsed["tunnels"];
    bool ours_listed = false;
    for (const nlohmann::json& tunnel : tunnels)
        ours_listed = ours_listed || (tunnel.is_object() && is_ours(tunnel));
    if (!holds(tunnels, *address, ours_listed)) std::abort();
    return 0;
}
