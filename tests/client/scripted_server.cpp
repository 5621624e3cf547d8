/*
 * Serves a test's client over loopback: host_ hands each connection to serve(), which reads one
 * frame, records its text and the peer's port, and then lets the test's answer reply. The respond
 * functions build such answers. Connections and the test may touch the records at the same time,
 * so both go through mutex_, and the accessors return copies.
 */
#include "client/scripted_server.h"

#include <chrono>

#include "client/test_data.h"
#include "protocol/digest.h"
#include "protocol/frame.h"

namespace zok::test {

using namespace std::chrono_literals;

ScriptedServer::ScriptedServer(Answer answer, Punches punches)
    : answer_(std::move(answer)),
      host_([this](Socket connection, Endpoint peer) { serve(connection, peer); }, punches) {}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::uint16_t> ScriptedServer::peer_ports() const {
    std::lock_guard lock(mutex_);
    return peer_ports_;
}

void ScriptedServer::serve(Socket& connection, const Endpoint& peer) {
    connection.set_timeout(10s);
    const std::optional<Bytes> request = receive_data(connection);
    {
        // The lock ends before answer_ runs, so a slow answer holds up neither requests() nor
        // another connection, and the request is on record before the client can see a reply.
        std::lock_guard lock(mutex_);
        requests_.push_back(request ? text_of(*request) : "<none>");
        peer_ports_.push_back(peer.port);
    }
    answer_(connection);
}

void send_text(Socket& connection, std::string_view text) { send_data(connection, as_bytes(text)); }

Answer respond(std::string response) {
    return [response](Socket& connection) { send_text(connection, response); };
}

Answer respond_then_raw(std::string response, Bytes raw) {
    return [response, raw](Socket& connection) {
        send_text(connection, response);
        connection.send_all(raw);
    };
}

Answer respond_with_payload(Bytes payload) {
    return [payload](Socket& connection) {
        send_text(connection,
                  "{\"status\": \"success\", \"size\": " + std::to_string(payload.size()) + "}");
        send_data(connection, payload);
    };
}

}  // namespace zok::test
