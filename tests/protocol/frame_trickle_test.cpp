/*
 * Checks that receive_data puts a frame back together when it arrives in small, slow pieces, and
 * that a deadline covers the frame as a whole. A background thread sends a prepared frame piece by
 * piece while the test reads at the other end of a loopback pair. The thread is joined when its
 * object goes out of scope, before the sockets do.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "protocol/frame.h"
#include "support/failure_of.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends bytes in small pieces with a pause after each, on its own thread, so
// that they arrive in many segments. Stops quietly when the peer goes away.
class Trickler {
  public:
    // The thread starts here. It owns its bytes but only refers to the socket, which has to
    // outlive this object. A piece of 0 would never advance the loop.
    Trickler(Socket& socket, Bytes bytes, std::size_t piece, std::chrono::milliseconds pause)
        : thread_([&socket, bytes = std::move(bytes), piece, pause] {
              try {
                  for (std::size_t at = 0; at < bytes.size(); at += piece) {
                      socket.send_all(
                          std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
                      std::this_thread::sleep_for(pause);
                  }
              } catch (const Failure&) {
              }
          }) {}
    ~Trickler() { thread_.join(); }
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;

  private:
    std::thread thread_;
};

Bytes frame_of(const Bytes& payload) {
    Bytes frame(FRAME_HEADER_SIZE + payload.size());
    const auto header = encode_frame_header(static_cast<std::uint32_t>(payload.size()));
    std::copy(header.begin(), header.end(), frame.begin());
    std::copy(payload.begin(), payload.end(), frame.begin() + FRAME_HEADER_SIZE);
    return frame;
}

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    return bytes;
}

TEST(FrameTrickle, PayloadInManySmallSegmentsIsReturnedWhole) {
    auto pair = test::make_loopback_pair();
    const Bytes payload = pattern(20000);
    // The 20004 bytes go out as 20 pieces of 997 and one of 64.
    const Trickler trickler(pair.client, frame_of(payload), 997, 1ms);
    EXPECT_EQ(receive_data(pair.server), payload);
}

TEST(FrameTrickle, LengthSplitAcrossTwoSegmentsIsReadWhole) {
    auto pair = test::make_loopback_pair();
    const Bytes payload = pattern(6);
    // Two bytes at a time split the four-byte header, with a 50 ms pause between the halves.
    const Trickler trickler(pair.client, frame_of(payload), 2, 50ms);
    EXPECT_EQ(receive_data(pair.server), payload);
}

TEST(FrameTrickle, SenderWithinTheDeadlineIsRead) {
    auto pair = test::make_loopback_pair();
    const Bytes payload = pattern(40);
    const Trickler trickler(pair.client, frame_of(payload), 4, 10ms);
    EXPECT_EQ(receive_data(pair.server, FrameLimits{1024, Clock::now() + 20s}), payload);
}

TEST(FrameTrickle, SenderTooSlowForTheDeadlineTimesOut) {
    auto pair = test::make_loopback_pair();
    // Each pause is shorter than the deadline: only the whole frame is late.
    const Trickler trickler(pair.client, frame_of(pattern(60)), 1, 50ms);
    const auto begin = Clock::now();
    EXPECT_EQ(test::failure_of([&] {
                  receive_data(pair.server, FrameLimits{1024, begin + 500ms});
              }).kind(),
              "TimeoutError");
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, 450ms);
    // Sending all 64 bytes takes about 3.2 s, so this bound also shows that the reader did not
    // wait for the whole frame.
    EXPECT_LT(elapsed, 3s);
    // Later sends then fail and end the thread's loop, so the join does not wait for the remaining
    // pieces.
    pair.server.close();
}

}  // namespace
}  // namespace zok
