#include "client/loopback_host.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "nat/hole_punching.h"
#include "net/failure.h"

namespace zok::test {

using namespace std::chrono_literals;

LoopbackHost::LoopbackHost(Handler handler, Punches punches)
    : handler_(std::move(handler)), punches_(punches) {
    // The responder needs the listener's port number on UDP too, which may
    // be taken; another port is tried then.
    for (int attempt = 0; !responder_.is_open(); ++attempt) {
        listener_ = Socket::tcp();
        listener_.bind({"127.0.0.1", 0});
        port_ = listener_.local_endpoint().port;
        try {
            Socket responder = Socket::udp();
            responder.bind({"127.0.0.1", port_});
            responder_ = std::move(responder);
        } catch (const Failure&) {
            if (attempt == 20) throw;
        }
    }
    listener_.listen(16);
    // Short waits, so that the destructor's stop is noticed quickly.
    listener_.set_timeout(20ms);
    responder_.set_timeout(20ms);
    accept_thread_ = std::thread([this] { accept_loop(); });
    punch_thread_ = std::thread([this] { punch_loop(); });
}

LoopbackHost::~LoopbackHost() {
    stopping_ = true;
    accept_thread_.join();
    punch_thread_.join();
}

std::vector<std::uint16_t> LoopbackHost::punch_sources() const {
    std::lock_guard lock(mutex_);
    return punch_sources_;
}

void LoopbackHost::accept_loop() {
    while (!stopping_) {
        try {
            Accepted accepted = listener_.accept();
            ++connections_;
            handler_(std::move(accepted.socket), accepted.peer);
        } catch (const std::exception&) {
            // Time-outs only let the loop look at the stop flag; a handler's
            // failure ends its connection only.
        }
    }
}

void LoopbackHost::punch_loop() {
    const Bytes ack(PUNCH_ACK_DATAGRAM.begin(), PUNCH_ACK_DATAGRAM.end());
    while (!stopping_) {
        try {
            const Datagram datagram = responder_.receive_from(1024);
            if (!std::equal(datagram.data.begin(), datagram.data.end(), PUNCH_DATAGRAM.begin(),
                            PUNCH_DATAGRAM.end())) {
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                punch_sources_.push_back(datagram.source.port);
            }
            if (punches_ == Punches::answered) {
                responder_.send_to(ack, datagram.source.ip, datagram.source.port);
            }
        } catch (const Failure&) {
        }
    }
}

std::uint16_t free_client_port() {
    for (int attempt = 0;; ++attempt) {
        Socket tcp = Socket::tcp();
        tcp.bind({"0.0.0.0", 0});
        const std::uint16_t port = tcp.local_endpoint().port;
        try {
            Socket udp = Socket::udp();
            udp.bind({"0.0.0.0", port});
            return port;
        } catch (const Failure&) {
            if (attempt == 20) throw;
        }
    }
}

}  // namespace zok::test
