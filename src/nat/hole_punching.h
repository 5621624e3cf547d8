#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zok {

// Datagrams are recognised only by being exactly these bytes: no terminator.
inline constexpr std::string_view PUNCH_DATAGRAM = "ZOK_PUNCH";
inline constexpr std::string_view PUNCH_ACK_DATAGRAM = "ZOK_PUNCH_ACK";

// Stands in for a punch call's pauses, so that its caller can do something
// else meanwhile: waits up to the given time, as the pause would, and
// returns true when the call should end at once.
using PunchPause = std::function<bool(std::chrono::milliseconds)>;

class HolePunchingManager {
  public:
    // Sends punch datagrams from 0.0.0.0:local_port to the remote address (a
    // dotted address or a host name), about one every 0.2 seconds, until an
    // acknowledgement arrives or duration seconds have passed. Every failure
    // is printed, never thrown; a failed attempt is followed by a pause of
    // 0.1 seconds. Without a pause function the pauses are plain sleeps.
    static void punch_hole(std::uint16_t local_port, const std::string& remote_ip, int remote_port,
                           double duration = 3.0, const PunchPause& pause = {});
};

}  // namespace zok
