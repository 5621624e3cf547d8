#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "support/bytes_text.h"

namespace zok::test {

// A UDP peer on 127.0.0.1 that runs on its own thread: every datagram it
// receives is recorded and handed to the answer function, whose datagrams
// go back to the sender in order (none: the peer stays silent).
class UdpPeer {
  public:
    using Answer = std::function<std::vector<Bytes>(const Datagram&)>;

    explicit UdpPeer(Answer answer = {});
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Datagram> received() const;

  private:
    void run();

    Socket socket_;
    std::uint16_t port_ = 0;
    Answer answer_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Datagram> received_;
    std::thread thread_;
};

}  // namespace zok::test
