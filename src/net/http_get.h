#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zok {

// One GET of an HTTP API on this machine: its body, or why there is none.
struct HttpReply {
    // connection_failed: no connection was made, or it ended before the
    // server said anything (not up yet); failed: an answer that went wrong.
    enum class Status { answered, connection_failed, failed };
    Status status = Status::failed;
    std::string body_or_error;
};

// Connecting and the whole exchange each get `timeout`, however slowly the
// answer comes; a body longer than max_size is a failed reply. No proxy
// applies. Any HTTP status counts as an answer, a redirect too: it is not
// followed.
HttpReply http_get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_size);

}  // namespace zok
