#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/loopback_host.h"

namespace zok::test {

// What a scripted server does with a connection once it has read the request.
using Answer = std::function<void(Socket& connection)>;

// A server that reads each request frame, keeps its bytes, and answers as
// the test tells it.
class ScriptedServer {
  public:
    explicit ScriptedServer(Answer answer, Punches punches = Punches::answered);

    std::uint16_t port() const { return host_.port(); }
    const LoopbackHost& host() const { return host_; }
    // Each request's text, "<none>" where no whole frame came.
    std::vector<std::string> requests() const;
    // The source port of each connection.
    std::vector<std::uint16_t> peer_ports() const;

  private:
    void serve(Socket& connection, const Endpoint& peer);

    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::uint16_t> peer_ports_;
    // Last, so its threads stop before the members they use are gone.
    LoopbackHost host_;
};

void send_text(Socket& connection, std::string_view text);

// Sends one response frame.
Answer respond(std::string response);
// Sends a response frame, then these bytes as they are.
Answer respond_then_raw(std::string response, Bytes raw);
// Sends a success response, then payload as one frame.
Answer respond_with_payload(Bytes payload);

}  // namespace zok::test
