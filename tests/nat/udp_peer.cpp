#include "nat/udp_peer.h"

#include <chrono>

#include "base/failure.h"

namespace zok::test {

using namespace std::chrono_literals;

UdpPeer::UdpPeer(Answer answer) : socket_(Socket::udp()), answer_(std::move(answer)) {
    socket_.bind({"127.0.0.1", 0});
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
            // Short waits, so that the destructor's stop is noticed quickly.
            const std::optional<Datagram> received = socket_.receive_from_within(65536, 20ms);
            if (!received) continue;
            const Datagram& datagram = *received;
            {
                std::lock_guard lock(mutex_);
                received_.push_back(datagram);
            }
            if (!answer_) continue;
            for (const Bytes& reply : answer_(datagram)) {
                socket_.send_to(reply, datagram.source.ip, datagram.source.port);
            }
        } catch (const Failure&) {
            // A peer gone before its answer fails the next receive; the
            // loop goes on all the same.
        }
    }
}

}  // namespace zok::test
