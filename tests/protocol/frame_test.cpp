/*
 * Checks how frames, a four-byte length followed by the payload, are written by send_data and read
 * by receive_data over real sockets on the local machine. Loopback pairs cover ordinary traffic,
 * early ends, resets and time limits, while UDP sockets make each single receive visible as one
 * datagram. Reading has three outcomes that the tests keep apart: a payload, which may be empty;
 * nothing, when the peer ends the stream first; and a thrown Failure for errors, refused lengths
 * and time outs.
 */
#include "protocol/frame.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <gtest/gtest.h>

#include "base/failure.h"
#include "protocol/digest.h"
#include "support/failure_of.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0 but index
    // 8192 gives 32, so a misplaced piece shows.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes all;
    for (const auto part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Everything the peer sends until it closes.
Bytes drain(Socket& socket) {
    Bytes all;
    std::array<std::uint8_t, 4096> buffer{};
    // A count of 0 means the peer has ended its sending side, so a test has to shut down or close
    // that end first.
    while (const std::size_t count = socket.receive_some(buffer)) {
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return all;
}

struct HeaderCase {
    std::uint32_t length;
    std::array<std::uint8_t, 4> bytes;
};

class FrameHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeader, IsTheLengthInNetworkOrder) {
    EXPECT_EQ(encode_frame_header(GetParam().length), GetParam().bytes);
    EXPECT_EQ(decode_frame_header(GetParam().bytes), GetParam().length);
}

// 20000 is 0x4e20, or 78 * 256 + 32. The four different bytes of 0x01020304 would expose any
// swapped order, and 0xFFFFFFFF is the largest length four bytes hold.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameHeader,
                         testing::Values(HeaderCase{0, {0, 0, 0, 0}}, HeaderCase{3, {0, 0, 0, 3}},
                                         HeaderCase{20000, {0, 0, 0x4e, 0x20}},
                                         HeaderCase{0x01020304, {1, 2, 3, 4}},
                                         HeaderCase{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}));

TEST(Frame, SendDataWritesTheLengthThenThePayload) {
    auto pair = test::make_loopback_pair();
    const std::string text = "abc";
    send_data(pair.client, as_bytes(text));
    send_data(pair.client, {});
    pair.client.shutdown_send();
    EXPECT_EQ(drain(pair.server), (Bytes{0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0}));
}

TEST(Frame, EmptyPayloadIsNotNothing) {
    auto pair = test::make_loopback_pair();
    send_data(pair.client, {});
    const auto payload = receive_data(pair.server);
    ASSERT_TRUE(payload.has_value());
    EXPECT_TRUE(payload->empty());
}

TEST(Frame, FramesBackToBackAreReadOneByOne) {
    auto pair = test::make_loopback_pair();
    const Bytes large = pattern(20000);
    const Bytes small{1, 2, 3, 4, 5};
    send_data(pair.client, large);
    send_data(pair.client, {});
    send_data(pair.client, small);
    pair.client.shutdown_send();
    // Each call has to stop exactly at the end of its frame, as bytes read beyond it would be lost
    // to the next call. The last one meets an orderly end between frames and gives nothing.
    EXPECT_EQ(receive_data(pair.server), large);
    EXPECT_EQ(receive_data(pair.server), Bytes{});
    EXPECT_EQ(receive_data(pair.server), small);
    EXPECT_EQ(receive_data(pair.server), std::nullopt);
}

// Each read from a datagram socket takes one datagram and drops whatever
// does not fit the buffer it was given. Every datagram below carries the
// bytes a correct reader asks for, then filler: a reader that asks for more
// than 8192 bytes at once, or for more than what remains of the frame, takes
// filler into the payload.
TEST(Frame, ReadsInPiecesOfAtMost8192BytesAndNeverPastTheFrame) {
    Socket receiver = Socket::udp();
    receiver.bind({"127.0.0.1", 0});
    receiver.set_timeout(5s);
    Socket sender = Socket::udp();
    const std::uint16_t port = receiver.local_endpoint().port;
    const Bytes payload = pattern(20000);
    const Bytes filler(1000, 0xEE);
    const auto send = [&](std::span<const std::uint8_t> wanted) {
        sender.send_to(concat({wanted, filler}), "127.0.0.1", port);
    };
    const auto header = encode_frame_header(20000);
    send(header);
    send(std::span(payload).subspan(0, 8192));
    send(std::span(payload).subspan(8192, 8192));
    // The rest is 20000 - 16384 = 3616 bytes, fewer than 8192, so only a reader that counts what
    // remains leaves the filler out.
    send(std::span(payload).subspan(16384));

    const auto received = receive_data(receiver);
    ASSERT_TRUE(received.has_value());
    ASSERT_EQ(received->size(), payload.size());
    EXPECT_EQ(*received, payload);
}

TEST(Frame, TheObserverIsToldEveryReceiveAsItComes) {
    Socket receiver = Socket::udp();
    receiver.bind({"127.0.0.1", 0});
    receiver.set_timeout(5s);
    Socket sender = Socket::udp();
    const std::uint16_t port = receiver.local_endpoint().port;
    const Bytes payload = pattern(10000);
    const auto header = encode_frame_header(10000);
    // Datagrams, so that every receive takes exactly one of them.
    sender.send_to(std::span(header).first(1), "127.0.0.1", port);
    sender.send_to(std::span(header).subspan(1), "127.0.0.1", port);
    sender.send_to(std::span(payload).first(8192), "127.0.0.1", port);
    sender.send_to(std::span(payload).subspan(8192), "127.0.0.1", port);

    std::vector<std::size_t> told;
    FrameLimits limits;
    limits.on_received = [&told](std::size_t count) { told.push_back(count); };
    EXPECT_EQ(receive_data(receiver, limits), payload);
    // The header comes as 1 and 3 bytes, the payload as 8192 and then 10000 - 8192 = 1808; header
    // bytes are reported too.
    EXPECT_EQ(told, (std::vector<std::size_t>{1, 3, 8192, 1808}));
}

struct EarlyCloseCase {
    const char* name;
    std::size_t bytes_sent;  // of a frame with a 20,000-byte payload
};

void PrintTo(const EarlyCloseCase& early, std::ostream* out) { *out << early.name; }

class FrameEndingEarly : public testing::TestWithParam<EarlyCloseCase> {};

TEST_P(FrameEndingEarly, IsNothing) {
    auto pair = test::make_loopback_pair();
    const auto header = encode_frame_header(20000);
    const Bytes frame = concat({header, pattern(20000)});
    // The whole frame has 4 + 20000 = 20004 bytes, so each case leaves at least one missing. The
    // client has nothing unread when it closes, so the reader sees an orderly end, not an error.
    pair.client.send_all(std::span(frame).first(GetParam().bytes_sent));
    pair.client.close();
    EXPECT_EQ(receive_data(pair.server), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Points, FrameEndingEarly,
                         testing::Values(EarlyCloseCase{"before_the_length", 0},
                                         EarlyCloseCase{"after_2_length_bytes", 2},
                                         EarlyCloseCase{"after_the_length", 4},
                                         EarlyCloseCase{"after_half_the_payload", 4 + 10000},
                                         EarlyCloseCase{"one_byte_short", 4 + 19999}),
                         [](const auto& name_info) { return std::string(name_info.param.name); });

TEST(Frame, AFailingConnectionIsThrownNotNothing) {
    // Closing with unread data makes the system reset the connection.
    auto pair = test::make_loopback_pair();
    const Bytes request = pattern(100);
    send_data(pair.client, request);
    pair.server.close();
    EXPECT_EQ(test::failure_of([&] { receive_data(pair.client); }).kind(), "ConnectionResetError");
}

TEST(Frame, LengthAboveTheLimitIsRefusedBeforeThePayload) {
    auto pair = test::make_loopback_pair();
    const std::uint32_t one_mebibyte = 1024 * 1024;
    // No payload follows, so the refusal has to come from the header alone.
    pair.client.send_all(encode_frame_header(one_mebibyte + 1));
    EXPECT_EQ(test::failure_of([&] {
                  receive_data(pair.server, FrameLimits{one_mebibyte, std::nullopt});
              }).kind(),
              "ValueError");
}

TEST(Frame, LengthAtTheLimitIsRead) {
    auto pair = test::make_loopback_pair();
    const Bytes payload = pattern(16);
    send_data(pair.client, payload);
    EXPECT_EQ(receive_data(pair.server, FrameLimits{16, std::nullopt}), payload);
}

TEST(Frame, SilentPeerFailsAtTheDeadlineAndTheTimeOutIsRestored) {
    auto pair = test::make_loopback_pair();
    pair.server.set_timeout(30s);
    const auto header = encode_frame_header(10);
    // Half a header leaves the reader waiting for the rest. The deadline is far sooner than the 30
    // s time out, so the call has to shorten the wait and put the socket's own value back
    // afterwards, even when it throws.
    pair.client.send_all(std::span(header).first(2));
    const auto begin = Clock::now();
    const Failure failure = test::failure_of([&] {
        receive_data(pair.server, FrameLimits{MAX_FRAME_LENGTH, begin + 300ms});
    });
    EXPECT_EQ(failure.kind(), "TimeoutError");
    EXPECT_EQ(failure.text(), "timed out");
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(pair.server.timeout(), 30s);
}

TEST(Frame, TheSocketTimeOutStillAppliesBeforeALaterDeadline) {
    auto pair = test::make_loopback_pair();
    pair.server.set_timeout(200ms);
    const auto begin = Clock::now();
    // Whichever limit comes first ends the wait: here 200 ms of silence, long before the 30 s
    // deadline.
    EXPECT_THROW(receive_data(pair.server, FrameLimits{MAX_FRAME_LENGTH, begin + 30s}), Failure);
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_EQ(pair.server.timeout(), 200ms);
}

TEST(Frame, TheDeadlineMovesLaterWithTheAnnouncedLength) {
    auto pair = test::make_loopback_pair();
    // 1 MiB and one byte count as two mebibytes.
    pair.client.send_all(encode_frame_header(1024 * 1024 + 1));
    const auto begin = Clock::now();
    EXPECT_EQ(test::failure_of([&] {
                  // The size is rounded up, so the deadline moves to 200 + 2 * 400 = 1000 ms after
                  // begin. Counting only one mebibyte would give 600 ms and miss the lower bound
                  // of 950 ms.
                  receive_data(pair.server,
                               {.deadline = begin + 200ms, .time_per_mebibyte = 400ms});
              }).kind(),
              "TimeoutError");
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, 950ms);
    EXPECT_LT(elapsed, 5s);
}

// Sends the frame's bytes `step` at a time with `pause` between them.
void drip(Socket& socket, const Bytes& frame, std::size_t step, std::chrono::milliseconds pause) {
    // A step of 0 would never advance this loop.
    for (std::size_t at = 0; at < frame.size(); at += step) {
        // An exception that left the thread's function would end the whole test program.
        try {
            socket.send_all(std::span(frame).subspan(at, std::min(step, frame.size() - at)));
        } catch (const Failure&) {
            return;  // the receiver gave up
        }
        std::this_thread::sleep_for(pause);
    }
}

TEST(Frame, BytesSlowerThanThePaceFailTheFrameThoughEveryWaitBringsSome) {
    auto pair = test::make_loopback_pair();
    pair.server.set_timeout(5s);
    const Bytes frame = concat({encode_frame_header(1000), pattern(1000)});
    // Declared after pair and frame, which it uses by reference, so that its joining destructor
    // runs before theirs.
    std::jthread sender([&] { drip(pair.client, frame, 1, 20ms); });
    const auto begin = Clock::now();
    EXPECT_EQ(test::failure_of([&] {
                  // One byte every 20 ms makes about 20 in a window of 400 ms, below the 100 asked
                  // for. Each wait is far shorter than the 5 s socket time out, so only the pace
                  // can end this.
                  receive_data(pair.server, {.pace = ReceivePace{.bytes = 100, .window = 400ms}});
              }).kind(),
              "TimeoutError");
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, 350ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(pair.server.timeout(), 5s);
    // Closing makes the sender's later sends fail, so drip returns; otherwise the join would wait
    // until all 1004 bytes were sent, about 20 s.
    pair.server.close();
}

TEST(Frame, BytesThatKeepThePaceArriveWholeOverManyWindows) {
    auto pair = test::make_loopback_pair();
    const Bytes payload = pattern(6000);
    const Bytes frame = concat({encode_frame_header(6000), payload});
    // 61 sends with 10 ms between them take at least 600 ms, more than two windows, and bring up
    // to about 2500 bytes in each against the 100 required.
    std::jthread sender([&] { drip(pair.client, frame, 100, 10ms); });
    EXPECT_EQ(receive_data(pair.server, {.pace = ReceivePace{.bytes = 100, .window = 250ms}}),
              payload);
}

// A span of 4 GiB over address space that is reserved but never touched.
class HugeSpan {
  public:
#ifdef _WIN32
    explicit HugeSpan(std::size_t size)
        : size_(size), address_(::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) {}
    ~HugeSpan() {
        // MEM_RELEASE takes a size of 0 and gives back the whole reservation.
        if (address_ != nullptr) ::VirtualFree(address_, 0, MEM_RELEASE);
    }
    bool ok() const { return address_ != nullptr; }
#else
    explicit HugeSpan(std::size_t size) : size_(size) {
        // PROT_NONE makes any access to the pages fault, so the span serves for its size alone;
        // MAP_NORESERVE asks for no swap space behind it.
        address_ =
            ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~HugeSpan() {
        if (address_ != MAP_FAILED) ::munmap(address_, size_);
    }
    bool ok() const { return address_ != MAP_FAILED; }
#endif
    HugeSpan(const HugeSpan&) = delete;
    HugeSpan& operator=(const HugeSpan&) = delete;
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(address_), size_};
    }

  private:
    std::size_t size_;
    void* address_;
};

TEST(Frame, PayloadTooLongForALengthIsRefusedBeforeAnythingIsSent) {
    // 2^32 is one more than the largest length, 0xFFFFFFFF; cut to 32 bits it would become 0 and
    // announce an empty frame.
    const HugeSpan huge(std::size_t{1} << 32);
    if (!huge.ok()) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    auto pair = test::make_loopback_pair();
    EXPECT_EQ(test::failure_of([&] { send_data(pair.client, huge.bytes()); }).kind(),
              "OverflowError");
    pair.client.shutdown_send();
    EXPECT_TRUE(drain(pair.server).empty());
}

}  // namespace
}  // namespace zok
