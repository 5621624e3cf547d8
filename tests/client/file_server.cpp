/*
 * Answers each connection from a map of scripted answers keyed by the requested file name.
 * Connections are served at once, so serve() logs names under the mutex, while the const map is
 * read without it.
 */
#include "client/file_server.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "protocol/frame.h"
#include "protocol/wire_json.h"
#include "support/bytes_text.h"

namespace zok::test {

FileServer::FileServer(std::map<std::string, Answer> answers)
    : answers_(std::move(answers)),
      host_([this](Socket connection, Endpoint) { serve(connection); }, Punches::answered,
            Serving::at_once) {}

std::vector<std::string> FileServer::asked() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> sorted = asked_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

void FileServer::serve(Socket& connection) {
    connection.set_timeout(std::chrono::seconds(10));
    const std::optional<Bytes> frame = receive_data(connection);
    if (!frame) return;
    // A request with no filename counts as the empty name, logged and looked up like others.
    const std::string name = parse_wire_json(text_of(*frame)).value("filename", "");
    {
        // Released before the answer runs, so a slow answer blocks neither asked() nor other
        // connections.
        std::lock_guard lock(mutex_);
        asked_.push_back(name);
    }
    const auto answer = answers_.find(name);
    if (answer == answers_.end()) {
        send_text(connection, R"({"status": "error", "message": "File not found"})");
    } else {
        answer->second(connection);
    }
}

}  // namespace zok::test
