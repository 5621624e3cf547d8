/*
 * Passes each punch to a rate limiter keyed by the source address alone, then turns what the
 * limiter held back into one log line per address whenever the caller asks.
 */
#include "server/punch_limit.h"

namespace zok {

bool PunchLimit::admit(const std::string& source_ip, Clock::time_point now) {
    return limit_.admit(source_ip, now);
}

std::vector<std::string> PunchLimit::ignored_lines(Clock::time_point now) {
    std::vector<std::string> lines;
    for (const RateLimit::HeldBack& held_back : limit_.expire(now)) {
        lines.push_back("[ホールパンチング] " + held_back.key + " からの" +
                        std::to_string(held_back.count) + "件を無視 (毎秒" +
                        std::to_string(MAX_PUNCHES_PER_SECOND) + "件まで)");
    }
    return lines;
}

}  // namespace zok
