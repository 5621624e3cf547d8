/*
 * Checks what happens when one thread closes a Socket while another is inside a call on it. The
 * call must end soon with the failure of a closed socket, and the descriptor must be released
 * once, neither leaked nor closed again under a new owner. The tests share one pattern: a thread
 * raises a flag and enters the call, the test closes the socket, joins the thread, then looks at
 * the failure or at the count of open descriptors. A Watchdog set up first in each test turns a
 * hang into an abort.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "net/socket.h"
#include "net_fixtures.h"
#include "support/loopback.h"

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends the test program when a test outlives its limit: a close that never
// wakes its waiter must fail the run, not hang it.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              // The predicate is checked before the first wait as well, so a test that finishes
              // before this thread gets here is not missed. False means that the limit passed with
              // done_ still unset.
              if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fputs("watchdog: the test hung\n", stderr);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            // done_ changes under the mutex; otherwise the change could fall between the thread's
            // check and its sleep, and the wake-up would be lost.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    // Declared last, because the thread starts in the initialiser list and uses the mutex, the
    // condition and the flag at once.
    std::thread thread_;
};

// A socket that a call waits on for ever, and what that call needs.
struct Waiting {
    // The test closes through this pointer while the call holds its own copy, so the Socket object
    // outlives the call whichever finishes first.
    std::shared_ptr<Socket> socket;
    std::function<void()> call;
};

struct WakeCase {
    const char* name;
    // Makes the sockets when the test asks, not when the table is built, so they come after the
    // first descriptor count.
    std::function<Waiting()> arrange;
};

// The sockets here get no time-out of their own, and the calls with a limit get a minute, far
// beyond the 5 s the test allows. A prompt return can therefore only come from the close.
const WakeCase wake_cases[] = {
    {"accept",
     [] {
         auto listener = std::make_shared<Socket>(Socket::tcp());
         listener->bind({"127.0.0.1", 0});
         listener->listen(1);
         return Waiting{listener, [listener] { listener->accept(); }};
     }},
    {"accept_within",
     [] {
         auto listener = std::make_shared<Socket>(Socket::tcp());
         listener->bind({"127.0.0.1", 0});
         listener->listen(1);
         return Waiting{listener, [listener] { listener->accept_within(std::chrono::minutes(1)); }};
     }},
    {"receive_some",
     [] {
         auto pair = std::make_shared<test::LoopbackPair>(test::make_loopback_pair());
         auto server = std::make_shared<Socket>(std::move(pair->server));
         // Holding the pair keeps the client end open; if it closed, the receive would return 0
         // bytes instead of waiting.
         return Waiting{server, [server, pair] {
                            std::array<std::uint8_t, 16> buffer{};
                            server->receive_some(buffer);
                        }};
     }},
    {"receive_from",
     [] {
         auto socket = std::make_shared<Socket>(Socket::udp());
         socket->bind({"127.0.0.1", 0});
         return Waiting{socket, [socket] { socket->receive_from(1024); }};
     }},
    {"receive_from_within",
     [] {
         auto socket = std::make_shared<Socket>(Socket::udp());
         socket->bind({"127.0.0.1", 0});
         return Waiting{socket,
                        [socket] { socket->receive_from_within(1024, std::chrono::minutes(1)); }};
     }},
    {"connect_in_progress",
     [] {
         auto listener = std::make_shared<test::StalledListener>();
         auto client = std::make_shared<Socket>(Socket::tcp());
         // The listener is captured so that its queue stays full for as long as the connection is
         // being tried.
         return Waiting{client,
                        [client, listener] { client->connect("127.0.0.1", listener->port()); }};
     }},
    {"send_on_full_buffer",
     [] {
         // The peer never reads, so the buffers fill and a send waits.
         auto pair = std::make_shared<test::LoopbackPair>(test::make_loopback_pair());
         auto client = std::make_shared<Socket>(std::move(pair->client));
         return Waiting{client, [client, pair] {
                            const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
                            // Each send takes what fits, so it takes several until one has to
                            // wait. Only a failure leaves the loop.
                            for (;;) client->send_some(chunk);
                        }};
     }},
};

void PrintTo(const WakeCase& wake_case, std::ostream* out) { *out << wake_case.name; }

class SocketCloseWakes : public testing::TestWithParam<WakeCase> {};

TEST_P(SocketCloseWakes, TheWaitingCallFailsWithBadDescriptor) {
    const Watchdog watchdog(60s);
    // Taken after the watchdog has started, so that whatever its thread holds open is in both
    // counts.
    const int descriptors_before = test::open_descriptor_count();
    {
        Waiting waiting = GetParam().arrange();
        std::atomic<bool> started = false;
        // Carries the result out of the thread: a Failure, or nothing when the call came back
        // without one.
        std::promise<std::optional<Failure>> outcome;
        std::thread waiter([&] {
            started = true;
            try {
                waiting.call();
                outcome.set_value(std::nullopt);
            } catch (const Failure& failure) {
                outcome.set_value(failure);
            }
        });
        ASSERT_TRUE(test::wait_for([&] { return started.load(); }));
        // Gives the call time to reach its wait; a close that comes earlier
        // must fail the call all the same.
        std::this_thread::sleep_for(200ms);

        const auto begin = Clock::now();
        waiting.socket->close();
        // Blocks until the call has ended; if the close does not wake it, the watchdog ends the
        // run here.
        const std::optional<Failure> failure = outcome.get_future().get();
        waiter.join();

        EXPECT_LT(Clock::now() - begin, 5s);
        ASSERT_TRUE(failure.has_value()) << "the call returned after close";
        EXPECT_EQ(failure->kind(), "OSError");
        EXPECT_EQ(failure->text(), "[Errno 9] Bad file descriptor");
        EXPECT_FALSE(waiting.socket->is_open());
    }
    // The block above has destroyed the sockets and the arranged call, so a higher count would
    // mean a leak.
    EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
}

INSTANTIATE_TEST_SUITE_P(Calls, SocketCloseWakes, testing::ValuesIn(wake_cases),
                         [](const auto& name_info) { return std::string(name_info.param.name); });

// The number a closed socket released is soon handed to the next socket; a
// second release would close that one behind its owner's back.
TEST(SocketClose, ReleasesTheDescriptorExactlyOnce) {
    const Watchdog watchdog(60s);
    const int descriptors_before = test::open_descriptor_count();
    for (int round = 0; round < 20; ++round) {
        auto socket = std::make_shared<Socket>(Socket::udp());
        socket->bind({"127.0.0.1", 0});
        std::atomic<bool> started = false;
        std::thread waiter([&] {
            started = true;
            try {
                socket->receive_from(16);
            } catch (const Failure&) {
            }
        });
        ASSERT_TRUE(test::wait_for([&] { return started.load(); }));
        // No pause this time: the close may come before the receive starts, while it waits or in
        // between, and the rounds try different timings.
        std::thread closer([socket] { socket->close(); });
        closer.join();
        waiter.join();

        // POSIX hands out the lowest free number, so this socket most likely gets the one just
        // released.
        Socket next = Socket::udp();
        next.bind({"127.0.0.1", 0});
        // Neither this second close nor the destructor that follows may touch the number again.
        socket->close();
        socket.reset();

        const Endpoint address = next.local_endpoint();
        const std::array<std::uint8_t, 1> datagram{static_cast<std::uint8_t>(round)};
        // The new socket sends the round number to itself. Had its descriptor been closed by the
        // old owner, these calls would fail.
        next.send_to(datagram, address.ip, address.port);
        next.set_timeout(5s);
        EXPECT_EQ(next.receive_from(16).data, Bytes(datagram.begin(), datagram.end()));
    }
    EXPECT_EQ(test::open_descriptor_count(), descriptors_before);

    std::vector<Socket> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back(i % 2 == 0 ? Socket::tcp() : Socket::udp());
        many.back().bind({"127.0.0.1", 0});
    }
    // All 200 are open at once, 100 of each kind, so each must hold a descriptor of its own.
    EXPECT_EQ(test::open_descriptor_count(), descriptors_before + 200);
    many.clear();
    EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
}

TEST(SocketClose, ManyClosersAtOnceAreHarmless) {
    const Watchdog watchdog(60s);
    const int descriptors_before = test::open_descriptor_count();
    auto listener = std::make_shared<Socket>(Socket::tcp());
    listener->bind({"127.0.0.1", 0});
    listener->listen(1);
    std::thread waiter([listener] {
        try {
            listener->accept();
        } catch (const Failure&) {
        }
    });
    std::vector<std::thread> closers;
    for (int i = 0; i < 8; ++i) closers.emplace_back([listener] { listener->close(); });
    for (auto& closer : closers) closer.join();
    waiter.join();
    // The threads are joined and their copies of the pointer gone, so this drops the last one and
    // runs the destructor.
    listener.reset();
    EXPECT_EQ(test::open_descriptor_count(), descriptors_before);
}

// A close that lands while a call is inside its system call (not waiting in
// poll) makes the call fail in its own way; the caller still sees only the
// failure of a closed socket.
TEST(SocketClose, CloseDuringBusyTrafficFailsWithBadDescriptor) {
    const Watchdog watchdog(120s);
    for (int round = 0; round < 30; ++round) {
        auto pair = test::make_loopback_pair();
        auto sender = std::make_shared<Socket>(std::move(pair.client));
        // Drains the connection so that the writer keeps entering its system call instead of
        // waiting on a full buffer.
        std::thread reader([&pair] {
            std::vector<std::uint8_t> buffer(256 * 1024);
            try {
                while (pair.server.receive_some(buffer) > 0) {
                }
            } catch (const Failure&) {
            }
        });
        std::atomic<bool> started = false;
        // Needs no lock: the writer sets it and the test reads it only after joining the writer.
        std::optional<Failure> failure;
        std::thread writer([&] {
            const std::vector<std::uint8_t> chunk(4096, 1);
            started = true;
            try {
                for (;;) sender->send_some(chunk);
            } catch (const Failure& caught) {
                failure = caught;
            }
        });
        ASSERT_TRUE(test::wait_for([&] { return started.load(); }));
        // Moves the close across the writer's loop in steps of 100 microseconds: round 0 does not
        // pause, round 7 waits 700 and round 19 waits 1900, then round 20 starts at 0 again.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 20)));
        sender->close();
        writer.join();
        // Ends the reader if the sender's close has not already done so by ending the stream.
        pair.server.close();
        reader.join();
        ASSERT_TRUE(failure.has_value());
        ASSERT_EQ(failure->text(), "[Errno 9] Bad file descriptor") << "round " << round;
    }
}

}  // namespace
}  // namespace zok
