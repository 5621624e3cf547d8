#include "net/socket.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "net/failure.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;

TEST(Socket, CloseFromAnotherThreadWakesAWaitingReceive) {
    auto pair = test::make_loopback_pair();
    auto shared = std::make_shared<Socket>(std::move(pair.server));
    std::thread closer([shared] {
        std::this_thread::sleep_for(100ms);
        shared->close();
    });
    std::array<std::uint8_t, 16> buffer{};
    const auto begin = std::chrono::steady_clock::now();
    try {
        shared->receive_some(buffer);
        FAIL() << "receive returned after close";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.text(), "[Errno 9] Bad file descriptor");
    }
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_FALSE(shared->is_open());
}

TEST(Socket, ReceiveTimesOut) {
    auto pair = test::make_loopback_pair();
    pair.server.set_timeout(100ms);
    std::array<std::uint8_t, 16> buffer{};
    try {
        pair.server.receive_some(buffer);
        FAIL();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "TimeoutError");
        EXPECT_EQ(failure.text(), "timed out");
    }
}

TEST(Socket, ConnectToClosedPortIsRefused) {
    const std::uint16_t port = test::free_port();
    Socket socket = Socket::tcp();
    try {
        socket.connect("127.0.0.1", port);
        FAIL();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "ConnectionRefusedError");
    }
}

}  // namespace
}  // namespace zok
