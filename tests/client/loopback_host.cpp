/*
 * Runs a TCP listener and a UDP responder on one loopback port, each polled by its own thread. The
 * constructor binds both sockets before it starts the threads, and the destructor raises stopping_
 * and joins them. Counters shared with the test are atomic, and the list of punch ports is guarded
 * by mutex_.
 */
#include "client/loopback_host.h"

#include <chrono>
#include <stdexcept>

#include "base/failure.h"
#include "nat/hole_punching.h"

namespace zok::test {

using namespace std::chrono_literals;

// Short waits, so that the destructor's stop is noticed quickly.
constexpr auto STOP_WAIT = 20ms;

LoopbackHost::LoopbackHost(Handler handler, Punches punches, Serving serving)
    : handler_(std::move(handler)), punches_(punches), serving_(serving) {
    // The responder needs the listener's port number on UDP too, which may
    // be taken; another port is tried then.
    for (int attempt = 0; !responder_.is_open(); ++attempt) {
        // A new listener for each attempt, since the previous one is already bound to the port
        // whose UDP side was taken.
        listener_ = Socket::tcp();
        listener_.bind({"127.0.0.1", 0});
        port_ = listener_.local_endpoint().port;
        try {
            Socket responder = Socket::udp();
            responder.bind({"127.0.0.1", port_});
            // Handed over only once bound, because an open responder_ is what ends the loop.
            responder_ = std::move(responder);
        } catch (const Failure&) {
            // Attempts count from 0, so the 21st failure is the one that reaches the caller.
            if (attempt == 20) throw;
        }
    }
    // Listening starts before the constructor returns, so a client may connect at once.
    listener_.listen(16);
    accept_thread_ = std::thread([this] { accept_loop(); });
    punch_thread_ = std::thread([this] { punch_loop(); });
}

LoopbackHost::~LoopbackHost() {
    stopping_ = true;
    // The accept thread goes first: it alone adds to serving_threads_, so the loop below can walk
    // that vector without a lock.
    accept_thread_.join();
    punch_thread_.join();
    for (std::thread& thread : serving_threads_) thread.join();
}

std::vector<std::uint16_t> LoopbackHost::punch_sources() const {
    std::lock_guard lock(mutex_);
    return punch_sources_;
}

void LoopbackHost::accept_loop() {
    while (!stopping_) {
        try {
            std::optional<Accepted> accepted = listener_.accept_within(STOP_WAIT);
            if (!accepted) continue;
            ++connections_;
            if (serving_ == Serving::at_once) {
                serving_threads_.emplace_back(
                    [this, connection = std::move(accepted->socket),
                     peer = accepted->peer]() mutable { serve(std::move(connection), peer); });
            } else {
                // Runs the handler on the accept thread, so the next connection waits in the
                // backlog until it returns.
                serve(std::move(accepted->socket), accepted->peer);
            }
        } catch (const std::exception&) {
            // A connection the host could not take is closed.
        }
    }
}

void LoopbackHost::serve(Socket connection, Endpoint peer) {
    const int now = ++at_once_;
    int most = most_at_once_;
    // A failed exchange reloads most. With now 3 and most 2, if another thread has stored 4
    // meanwhile, most becomes 4 and the loop ends without lowering the record.
    while (now > most && !most_at_once_.compare_exchange_weak(most, now)) {
    }
    try {
        handler_(std::move(connection), peer);
    } catch (const std::exception&) {
        // A handler's failure ends its connection only.
    }
    --at_once_;
}

void LoopbackHost::punch_loop() {
    const Bytes ack(PUNCH_ACK_DATAGRAM.begin(), PUNCH_ACK_DATAGRAM.end());
    while (!stopping_) {
        try {
            const std::optional<Datagram> datagram =
                responder_.receive_from_within(1024, STOP_WAIT);
            if (!datagram || as_text(datagram->data) != PUNCH_DATAGRAM) continue;
            {
                // The port is recorded before the acknowledgement goes out, so a client that has
                // its answer is already in the list.
                std::lock_guard lock(mutex_);
                punch_sources_.push_back(datagram->source.port);
            }
            if (punches_ == Punches::answered) {
                responder_.send_to(ack, datagram->source.ip, datagram->source.port);
            }
        } catch (const Failure&) {
            // A client gone before its answer fails the next receive.
        }
    }
}

}  // namespace zok::test
