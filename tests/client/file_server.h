#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/loopback_host.h"
#include "client/scripted_server.h"

namespace zok::test {

// A server that answers each download with the answer given for its file
// name, and "File not found" for the rest, serving its callers at once.
class FileServer {
  public:
    explicit FileServer(std::map<std::string, Answer> answers);

    std::uint16_t port() const { return host_.port(); }
    // The names asked for, sorted: transfers at once ask in any order.
    std::vector<std::string> asked() const;
    int most_at_once() const { return host_.most_at_once(); }

  private:
    void serve(Socket& connection);

    const std::map<std::string, Answer> answers_;
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    // Last, so its threads stop before the members they use are gone.
    LoopbackHost host_;
};

}  // namespace zok::test
