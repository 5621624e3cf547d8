#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/rate_limit.h"

namespace zok {

// Punches the responder answers, and logs, per source address each second.
inline constexpr std::size_t MAX_PUNCHES_PER_SECOND = 20;

// Decides which punches the responder answers: a flood from one address
// (whatever its ports) would otherwise be reflected to whatever source the
// datagrams claim and fill the log. Not for concurrent use.
class PunchLimit {
  public:
    using Clock = RateLimit::Clock;

    bool admit(const std::string& source_ip, Clock::time_point now = Clock::now());
    // One log line for each address whose second is over and which sent
    // more than it was answered.
    std::vector<std::string> ignored_lines(Clock::time_point now = Clock::now());

  private:
    RateLimit limit_{MAX_PUNCHES_PER_SECOND};
};

}  // namespace zok
