#include "nat/udp_peer.h"

#include <chrono>

#include "net/failure.h"

namespace zok::test {

using namespace std::chrono_literals;

UdpPeer::UdpPeer(Answer answer) : socket_(Socket::udp()), answer_(std::move(answer)) {
    socket_.bind({"127.0.0.1", 0});
    // Short, so that the destructor's stop is noticed quickly.
    socket_.set_timeout(20ms);
    port_ = socket_.local_endpoint().port;
    thread_ = std::thread([this] { run(); });
}

UdpPeer::~UdpPeer() {
    stopping_ = true;
    thread_.join();
}

std::vector<Datagram> UdpPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void UdpPeer::run() {
    while (!stopping_) {
        try {
            Datagram datagram = socket_.receive_from(65536);
            {
                std::lock_guard lock(mutex_);
                received_.push_back(datagram);
            }
            if (!answer_) continue;
            for (const Bytes& reply : answer_(datagram)) {
                socket_.send_to(reply, datagram.source.ip, datagram.source.port);
            }
        } catch (const Failure&) {
            // Time-outs only let the loop look at the stop flag.
        }
    }
}

std::uint16_t free_udp_port() {
    Socket probe = Socket::udp();
    probe.bind({"0.0.0.0", 0});
    return probe.local_endpoint().port;
}

}  // namespace zok::test
