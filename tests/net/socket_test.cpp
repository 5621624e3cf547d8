/*
 * Exercises the Socket class over real loopback connections: time-outs, limited waits, datagrams,
 * connecting, binding, closing and sending files. Most tests bind to port 0, read the chosen port
 * back with local_endpoint() and let a second socket talk to it, so they do not depend on a fixed
 * port. Failures are compared by kind and text, and those texts carry Linux error numbers with no
 * branch for Windows. What only POSIX offers, such as close-on-exec flags, local socket pairs and
 * SIGPIPE, is tested in blocks left out on Windows. Where the system may deliver something a
 * little later, a test polls with wait_for instead of checking once.
 */
#include "net/socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/failure.h"
#include "net_fixtures.h"
#include "support/failure_of.h"
#include "support/loopback.h"
#ifndef _WIN32
#include "support/sigpipe_check.h"
#endif

namespace zok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TimeoutCase {
    const char* name;
    // Makes a socket with a short time-out and returns a call that waits on
    // it; the call owns what it needs.
    std::function<std::function<void()>()> arrange;
};

// Each case gives the waiting socket 200 ms and nothing to wait for, so the time-out is the only
// way out.
const TimeoutCase timeout_cases[] = {
    {"accept",
     [] {
         auto listener = std::make_shared<Socket>(Socket::tcp());
         listener->bind({"127.0.0.1", 0});
         listener->listen(1);
         listener->set_timeout(200ms);
         return std::function<void()>([listener] { listener->accept(); });
     }},
    {"receive_some",
     [] {
         auto pair = std::make_shared<test::LoopbackPair>(test::make_loopback_pair());
         pair->server.set_timeout(200ms);
         // Captures the whole pair: with the client end closed, the receive would report the end
         // of the stream instead of timing out.
         return std::function<void()>([pair] {
             std::array<std::uint8_t, 16> buffer{};
             pair->server.receive_some(buffer);
         });
     }},
    {"receive_from",
     [] {
         auto socket = std::make_shared<Socket>(Socket::udp());
         socket->bind({"127.0.0.1", 0});
         socket->set_timeout(200ms);
         return std::function<void()>([socket] { socket->receive_from(1024); });
     }},
    {"connect",
     [] {
         // Building this takes a 300 ms wait of its own to find the queue full, which is why
         // arranging and calling are separate steps.
         auto listener = std::make_shared<test::StalledListener>();
         auto client = std::make_shared<Socket>(Socket::tcp());
         client->set_timeout(200ms);
         return std::function<void()>(
             [listener, client] { client->connect("127.0.0.1", listener->port()); });
     }},
};

void PrintTo(const TimeoutCase& timeout_case, std::ostream* out) { *out << timeout_case.name; }

class SocketTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(SocketTimeout, FailsWithTimedOutAfterTheTimeout) {
    // Arranged before the clock starts, so only the waiting call is measured.
    const auto call = GetParam().arrange();
    const auto begin = Clock::now();
    const Failure failure = test::failure_of(call);
    const auto elapsed = Clock::now() - begin;
    EXPECT_EQ(failure.kind(), "TimeoutError");
    EXPECT_EQ(failure.text(), "timed out");
    // Leaves 50 ms below the 200 ms time-out for coarse timers; the upper bound only has to tell a
    // time-out from a hang.
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 5s);
}

INSTANTIATE_TEST_SUITE_P(Calls, SocketTimeout, testing::ValuesIn(timeout_cases),
                         [](const auto& name_info) { return std::string(name_info.param.name); });

// Waits of loops that look at a stop flag between slices: the limit they are
// given holds, not the socket's time-out, and running out of time is no
// failure.
TEST(SocketWaitWithin, NothingArrivingIsNothingOnceTheLimitPasses) {
    Socket listener = Socket::tcp();
    listener.bind({"127.0.0.1", 0});
    listener.listen(1);
    Socket receiver = Socket::udp();
    receiver.bind({"127.0.0.1", 0});
    // Both calls return an optional; has_value() brings them to one type, so that the same loop
    // can check them.
    const std::pair<const char*, std::function<bool()>> calls[] = {
        {"accept_within", [&] { return listener.accept_within(200ms).has_value(); }},
        {"receive_from_within",
         [&] { return receiver.receive_from_within(64, 200ms).has_value(); }},
    };
    // No time-out, one longer than the 200 ms limit and one shorter. If the socket's own value
    // counted, the first would wait for ever, the second would break the 5 s bound and the third
    // would end after 10 ms, below the 150 ms bound.
    for (const Timeout own : {Timeout(), Timeout(30s), Timeout(10ms)}) {
        listener.set_timeout(own);
        receiver.set_timeout(own);
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            const auto begin = Clock::now();
            EXPECT_FALSE(call());
            const auto elapsed = Clock::now() - begin;
            EXPECT_GE(elapsed, 150ms);
            EXPECT_LT(elapsed, 5s);
        }
    }
}

TEST(SocketWaitWithin, WhatArrivedIsTakenEvenWithoutWaiting) {
    Socket receiver = Socket::udp();
    receiver.bind({"127.0.0.1", 0});
    Socket sender = Socket::udp();
    sender.bind({"127.0.0.1", 0});
    const std::array<std::uint8_t, 3> sent{7, 8, 9};
    sender.send_to(sent, "127.0.0.1", receiver.local_endpoint().port);
    std::optional<Datagram> datagram;
    ASSERT_TRUE(test::wait_for([&] {
        // A limit of 0 takes only what is already there, so it is asked again until the datagram
        // has come through.
        datagram = receiver.receive_from_within(64, 0ms);
        return datagram.has_value();
    }));
    EXPECT_EQ(datagram->data, Bytes(sent.begin(), sent.end()));
    EXPECT_EQ(datagram->source, sender.local_endpoint());

    Socket listener = Socket::tcp();
    listener.bind({"127.0.0.1", 0});
    listener.listen(1);
    Socket client = Socket::tcp();
    client.connect("127.0.0.1", listener.local_endpoint().port);
    // connect() has returned, so the connection already stands in the queue or is about to; the 5
    // s are only an upper bound.
    const std::optional<Accepted> accepted = listener.accept_within(5s);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->peer, client.local_endpoint());
}

// A datagram longer than the size asked for is cut to it and marked, and the
// next one is read whole.
TEST(Socket, DatagramLongerThanTheBufferArrivesCutAndMarked) {
    struct Case {
        std::size_t size;
        bool truncated;
    };
    Socket receiver = Socket::udp();
    receiver.bind({"127.0.0.1", 0});
    receiver.set_timeout(5s);
    Socket sender = Socket::udp();
    sender.bind({"127.0.0.1", 0});
    // 16 bytes just fit and 17 are one too many. The empty datagram after the 4000 bytes shows
    // that the part cut off is dropped, not handed out by the next receive, and that no data is
    // still an arrival.
    for (const auto& [size, truncated] :
         {Case{16, false}, Case{17, true}, Case{4000, true}, Case{0, false}, Case{15, false}}) {
        SCOPED_TRACE(size);
        Bytes sent(size);
        // The values wrap at 256, so in the long datagram byte 256 is 0 again; only the first 16
        // are compared.
        for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<std::uint8_t>(i);
        sender.send_to(sent, "127.0.0.1", receiver.local_endpoint().port);
        const Datagram received = receiver.receive_from(16);
        EXPECT_EQ(received.truncated, truncated);
        // The bytes that must survive: 15 of 15, but 16 of 17 or of 4000.
        const auto kept = static_cast<std::ptrdiff_t>(std::min<std::size_t>(size, 16));
        EXPECT_EQ(received.data, Bytes(sent.begin(), sent.begin() + kept));
        EXPECT_EQ(received.source, sender.local_endpoint());
    }
}

// Where the system reports an unreachable port to the socket that sent to it
// (Windows does, on its next receive), that report is switched off: a forged
// datagram must not fail the receive loops.
TEST(Socket, ADatagramToAPortWithNobodyLeavesTheNextReceiveAlone) {
    Socket socket = Socket::udp();
    socket.bind({"127.0.0.1", 0});
    socket.send_to(as_bytes("punch"), "127.0.0.1", test::free_udp_port());
    // Waits out the full 300 ms, in which a report of the unreachable port would have time to come
    // back. Nothing may come of it, neither a datagram nor a failure.
    EXPECT_EQ(socket.receive_from_within(16, 300ms), std::nullopt);
    Socket sender = Socket::udp();
    // The same socket must still receive after that report, not merely have stayed silent.
    sender.send_to(as_bytes("later"), "127.0.0.1", socket.local_endpoint().port);
    const std::optional<Datagram> received = socket.receive_from_within(16, 5s);
    ASSERT_TRUE(received);
    EXPECT_EQ(as_text(received->data), "later");
}

TEST(Socket, TimeOutCanBeLiftedAgain) {
    auto pair = test::make_loopback_pair();
    pair.server.set_timeout(100ms);
    EXPECT_EQ(pair.server.timeout(), 100ms);
    // No value means waiting without a limit, which is not the same as a limit of 0.
    pair.server.set_timeout(std::nullopt);
    EXPECT_EQ(pair.server.timeout(), std::nullopt);
    const std::array<std::uint8_t, 3> sent{1, 2, 3};
    pair.client.send_all(sent);
    std::array<std::uint8_t, 3> received{};
    EXPECT_EQ(pair.server.receive_some(received), 3u);
    EXPECT_EQ(received, sent);
}

TEST(Socket, ConnectToClosedPortIsRefused) {
    // The port was free a moment ago and nothing listens on it, so the system answers the attempt
    // with a refusal.
    const std::uint16_t port = test::free_port();
    Socket socket = Socket::tcp();
    const Failure failure = test::failure_of([&] { socket.connect("127.0.0.1", port); });
    EXPECT_EQ(failure.kind(), "ConnectionRefusedError");
    EXPECT_EQ(failure.text(), "[Errno 111] Connection refused");
}

TEST(Socket, ConnectionBegunWithoutWaitingIsMadeOrRefusedLater) {
    Socket listener = Socket::tcp();
    listener.bind({"127.0.0.1", 0});
    listener.listen(1);
    Socket made = Socket::tcp();
    // True says only that the attempt has begun; wait_connected() tells how it ended.
    ASSERT_TRUE(made.start_connect("localhost", listener.local_endpoint().port));
    EXPECT_TRUE(made.wait_connected(5s));
    EXPECT_EQ(listener.accept().peer, made.local_endpoint());

    Socket refused = Socket::tcp();
    ASSERT_TRUE(refused.start_connect("127.0.0.1", test::free_port()));
    // The refusal comes out of the wait, as the start itself already succeeded above.
    const Failure failure = test::failure_of([&] { refused.wait_connected(5s); });
    EXPECT_EQ(failure.kind(), "ConnectionRefusedError");
    EXPECT_EQ(failure.text(), "[Errno 111] Connection refused");
}

// Two sockets that allow address reuse may share a local port, but not make
// the same connection from it.
TEST(Socket, SameConnectionFromASharedPortIsNotBegun) {
    Socket listener = Socket::tcp();
    listener.bind({"127.0.0.1", 0});
    listener.listen(2);
    const std::uint16_t port = listener.local_endpoint().port;
    Socket first = Socket::tcp();
    first.set_reuse_address();
    first.bind({"127.0.0.1", 0});
    first.connect("127.0.0.1", port);

    Socket second = Socket::tcp();
    second.set_reuse_address();
    // Binding to an address in use works here only because both sockets asked for reuse.
    ASSERT_TRUE(second.try_bind(first.local_endpoint()));
    // A TCP connection is known by its two addresses and ports. First already holds this
    // combination, so the attempt is turned down with false, not with a failure.
    EXPECT_FALSE(second.start_connect("127.0.0.1", port));
    // The same through the waiting connect(), which throws. The text shows which step failed: a
    // refused bind would say 98, address in use, while 99 comes from the connect.
    const Failure failure = test::failure_of([&] {
        Socket third = Socket::tcp();
        third.set_reuse_address();
        third.bind(first.local_endpoint());
        third.connect("127.0.0.1", port);
    });
    EXPECT_EQ(failure.text(), "[Errno 99] Cannot assign requested address");
}

TEST(Socket, TryBindTellsAnAddressInUse) {
    for (const bool tcp : {true, false}) {
        Socket holder = tcp ? Socket::tcp() : Socket::udp();
        holder.bind({"127.0.0.1", 0});
        Socket rival = tcp ? Socket::tcp() : Socket::udp();
        EXPECT_FALSE(rival.try_bind(holder.local_endpoint()));
        // A refused try_bind leaves the socket usable, so a caller can go on to another port with
        // it.
        EXPECT_TRUE(rival.try_bind({"127.0.0.1", 0}));
    }
}

TEST(Socket, ConnectResolvesNames) {
    Socket listener = Socket::tcp();
    listener.bind({"127.0.0.1", 0});
    listener.listen(1);
    Socket client = Socket::tcp();
    client.connect("localhost", listener.local_endpoint().port);
    const Accepted accepted = listener.accept();
    EXPECT_EQ(accepted.peer, client.local_endpoint());
}

TEST(Socket, PeerCloseReadsAsZeroBytes) {
    auto pair = test::make_loopback_pair();
    // Closes only the sending direction. The other end sees the stream finish, which is a count of
    // 0 and not a failure.
    pair.client.shutdown_send();
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(pair.server.receive_some(buffer), 0u);
}

TEST(Socket, PeerGoneIsToldWithoutTakingWhatItSent) {
    auto pair = test::make_loopback_pair();
    EXPECT_FALSE(pair.server.peer_gone());
    pair.client.send_all(as_bytes("request"));
    pair.client.close();
    // Told only once what it sent has been read.
    EXPECT_FALSE(pair.server.peer_gone());
    std::array<std::uint8_t, 7> buffer{};
    // Also shows that the two questions above took none of the 7 bytes.
    EXPECT_EQ(pair.server.receive_some(buffer), buffer.size());
    EXPECT_EQ(as_text(buffer), "request");
    // Polled, because the notice of the close may arrive a little after the data.
    EXPECT_TRUE(test::wait_for([&] { return pair.server.peer_gone(); }));
}

TEST(Socket, PeerGoneIsToldAfterAReset) {
    auto pair = test::make_loopback_pair();
    // Closing with bytes unread resets the connection.
    pair.server.send_all(as_bytes("answer"));
    pair.client.close();
    // A reset shows up as an error on the connection and not as an end of the stream; both have to
    // count as gone.
    EXPECT_TRUE(test::wait_for([&] { return pair.server.peer_gone(); }));
}

TEST(Socket, CallsOnAClosedSocketFailWithBadDescriptor) {
    Socket socket = Socket::udp();
    socket.close();
    // A second close has no effect and does not fail.
    socket.close();
    EXPECT_FALSE(socket.is_open());
    const Failure failure = test::failure_of([&] { socket.receive_from(16); });
    EXPECT_EQ(failure.kind(), "OSError");
    EXPECT_EQ(failure.text(), "[Errno 9] Bad file descriptor");
}

// A server's listening port is bound again at once after a stop, although
// the connection it closed first still lingers in TIME_WAIT on that port.
TEST(Socket, TcpPortIsReusableRightAfterClose) {
    std::uint16_t port = 0;
    {
        Socket listener = Socket::tcp();
        listener.set_listener_address_use();
        listener.bind({"127.0.0.1", 0});
        listener.listen(1);
        port = listener.local_endpoint().port;
        Socket client = Socket::tcp();
        client.connect("127.0.0.1", port);
        Accepted accepted = listener.accept();
        // The side that closes first is the one left in TIME_WAIT. Closing the accepted end before
        // the client puts that state on the listener's port.
        accepted.socket.close();
        std::array<std::uint8_t, 1> buffer{};
        // Reading 0 bytes proves that the server's close has arrived before the client closes in
        // turn at the end of the block.
        ASSERT_EQ(client.receive_some(buffer), 0u);
    }
    Socket plain = Socket::tcp();
    // Without the listener option the port is still refused. That shows the lingering connection
    // is really there; otherwise the bind below would prove nothing.
    const Failure failure = test::failure_of([&] { plain.bind({"127.0.0.1", port}); });
    EXPECT_EQ(failure.kind(), "OSError");
    EXPECT_EQ(failure.text(), "[Errno 98] Address already in use");

    Socket again = Socket::tcp();
    again.set_listener_address_use();
    again.bind({"127.0.0.1", port});
    again.listen(1);
    Socket client = Socket::tcp();
    client.connect("127.0.0.1", port);
    // The port must work as well as bind: a new client gets through to the new listener.
    EXPECT_EQ(again.accept().peer, client.local_endpoint());
}

// A listener's port is its own: on Windows, address reuse alone would let
// another socket bind it.
TEST(Socket, AListenersPortIsNotTakenByAnotherWithAddressReuse) {
    Socket listener = Socket::tcp();
    listener.set_listener_address_use();
    listener.bind({"127.0.0.1", 0});
    listener.listen(1);
    Socket rival = Socket::tcp();
    // Even a rival that asks for reuse must be refused while the first socket listens.
    rival.set_reuse_address();
    EXPECT_THROW(rival.bind(listener.local_endpoint()), Failure);
}

TEST(Socket, UdpPortIsReusableRightAfterClose) {
    Socket first = Socket::udp();
    first.bind({"127.0.0.1", 0});
    const std::uint16_t port = first.local_endpoint().port;
    // While the first socket is open, its port is refused to another.
    Socket rival = Socket::udp();
    EXPECT_EQ(test::failure_of([&] {
                  rival.bind({"127.0.0.1", port});
              }).text(),
              "[Errno 98] Address already in use");
    first.close();

    // UDP has no TIME_WAIT, so closing frees the port at once and no option is set here.
    Socket again = Socket::udp();
    again.bind({"127.0.0.1", port});
    Socket sender = Socket::udp();
    const std::array<std::uint8_t, 2> datagram{7, 8};
    // Sending without a bind makes the system pick a local port, which the source below must show.
    sender.send_to(datagram, "127.0.0.1", port);
    again.set_timeout(5s);
    const Datagram received = again.receive_from(64);
    EXPECT_EQ(received.data, Bytes(datagram.begin(), datagram.end()));
    EXPECT_EQ(received.source, (Endpoint{"127.0.0.1", sender.local_endpoint().port}));
}

#ifndef _WIN32
bool closes_on_exec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD);
    // A failed fcntl returns -1, in which all bits are set; the sign is checked first so that it
    // does not pass for a set flag.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(Socket, EveryDescriptorClosesOnExec) {
    Socket listener = Socket::tcp();
    listener.bind({"127.0.0.1", 0});
    listener.listen(1);
    Socket client = Socket::tcp();
    client.connect("127.0.0.1", listener.local_endpoint().port);
    // Kept in a variable so that the accepted socket stays open while its descriptor is looked
    // for.
    const Accepted accepted = listener.accept();
    Socket udp = Socket::udp();
    udp.bind({"127.0.0.1", 0});

    const Endpoint listening = listener.local_endpoint();
    const Endpoint client_end = client.local_endpoint();
    // One descriptor for each way a socket comes about here: listening, connecting, accepting and
    // UDP. The listener and the accepted socket have the same local address, and only the peer
    // tells them apart.
    const int descriptors[] = {
        test::find_socket_descriptor(listening, SOCK_STREAM),
        test::find_socket_descriptor(client_end, SOCK_STREAM, listening),
        test::find_socket_descriptor(listening, SOCK_STREAM, client_end),
        test::find_socket_descriptor(udp.local_endpoint(), SOCK_DGRAM),
    };
    for (const int descriptor : descriptors) {
        // -1 means that no such socket was found; checking flags on it would blame the wrong
        // thing.
        ASSERT_GE(descriptor, 0);
        EXPECT_TRUE(closes_on_exec(descriptor)) << "descriptor " << descriptor;
    }
}

#endif

// An unnamed temporary file holding content.
class TempFile {
  public:
    explicit TempFile(const std::string& content) : file_(std::tmpfile()) {
        std::fwrite(content.data(), 1, content.size(), file_);
        // send_file_some reads through the descriptor, past the stream's own buffer, so the
        // content has to be written out first.
        std::fflush(file_);
    }
    ~TempFile() { std::fclose(file_); }
    // Two copies would close the same stream twice.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
#ifdef _WIN32
    // The handle still belongs to the stream and must not be closed by the caller; it is good for
    // as long as this object lives.
    FileHandle::Native descriptor() const {
        return reinterpret_cast<FileHandle::Native>(::_get_osfhandle(::_fileno(file_)));
    }
#else
    int descriptor() const { return ::fileno(file_); }
#endif

  private:
    FILE* file_;
};

std::string receive_to_end(Socket& socket) {
    std::string received;
    std::array<std::uint8_t, 16> buffer{};
    // A count of 0 ends the loop, so the other end must have shut down its sending side first. On
    // a socket without a time-out this would otherwise wait for ever.
    while (const std::size_t count = socket.receive_some(buffer)) {
        received.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return received;
}

TEST(Socket, SendFileSendsFromTheOffset) {
    const TempFile file("0123456789");
    auto pair = test::make_loopback_pair();
    // Asks for 100 bytes from offset 4 of a 10-byte file and gets the 6 that are left; the end of
    // the file is no failure.
    EXPECT_EQ(pair.client.send_file_some(file.descriptor(), 4, 100), 6u);
    pair.client.shutdown_send();
    EXPECT_EQ(receive_to_end(pair.server), "456789");
}

#ifdef _WIN32
TEST(Socket, PosixOnlyCases) {
    GTEST_SKIP() << "close-on-exec flags, descriptors seen through /proc, local socket pairs "
                    "and SIGPIPE are POSIX matters; Windows sockets are made non-inheritable";
}
#else
std::vector<int> local_socket_descriptors() {
    std::vector<int> found;
    for (const int descriptor : test::open_descriptors()) {
        int domain = 0;
        socklen_t size = sizeof domain;
        // Descriptors that are not sockets fail the query and are passed over.
        if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
            domain == AF_UNIX) {
            found.push_back(descriptor);
        }
    }
    return found;
}

TEST(SocketPair, IsAConnectionOfTwoNonBlockingDescriptorsClosedOnExec) {
    // The test program may already hold local sockets, so the pair is found as the difference
    // between two lists.
    const std::vector<int> before = local_socket_descriptors();
    auto [left, right] = Socket::pair();
    std::vector<int> added;
    for (const int descriptor : local_socket_descriptors()) {
        if (std::find(before.begin(), before.end(), descriptor) == before.end()) {
            added.push_back(descriptor);
        }
    }
    ASSERT_EQ(added.size(), 2u);
    for (const int descriptor : added) {
        EXPECT_TRUE(closes_on_exec(descriptor));
        // The descriptors never block by themselves, so a call that waits has to do its waiting
        // outside the read or write. That is what lets a time-out end it, as checked below.
        EXPECT_NE(::fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
    }

    const TempFile file("0123456789");
    // Data goes both ways, with plain bytes from the left and part of a file from the right, as
    // either end must be able to send.
    left.send_all(Bytes{'a', 'b'});
    EXPECT_EQ(right.send_file_some(file.descriptor(), 4, 100), 6u);
    left.shutdown_send();
    right.shutdown_send();
    EXPECT_EQ(receive_to_end(right), "ab");
    EXPECT_EQ(receive_to_end(left), "456789");

    // A new pair is needed: both ends of the first have stopped sending, so a receive there would
    // report the end at once. The quiet end stays open for the same reason.
    auto [quiet, waiting] = Socket::pair();
    waiting.set_timeout(100ms);
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(test::failure_of([&] { waiting.receive_some(buffer); }).kind(), TIMEOUT_ERROR);
}

sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipe_pending() {
    sigset_t set;
    sigpending(&set);
    // sigpending reports a signal only while it is blocked and waiting, so this is false after a
    // signal that was delivered.
    return sigismember(&set, SIGPIPE) == 1;
}

struct SendCase {
    const char* name;
    std::function<void(Socket&, int file_descriptor)> send;
};

TEST(Socket, SendsToAPeerThatWentFailWithoutASignal) {
    // With SIGPIPE ignored or blocked from the start, a signal raised by a send would do nothing
    // and the test would pass without proving its point.
    test::expect_sigpipe_would_end_the_process();
    // 65536 bytes, the same number that the file case asks to send.
    const TempFile file(std::string(64 * 1024, 'x'));
    const SendCase cases[] = {
        {"send_some", [](Socket& socket, int) { socket.send_some(Bytes{'x'}); }},
        {"send_file_some",
         [](Socket& socket, int file_descriptor) {
             socket.send_file_some(file_descriptor, 0, 65536);
         }},
    };
    for (const SendCase& send_case : cases) {
        SCOPED_TRACE(send_case.name);
        auto [sender, receiver] = Socket::pair();
        // With the receiving end gone, the next send raises SIGPIPE unless it is held back, and
        // the default action of that signal ends the process.
        receiver.close();
        // sender is a structured binding, which not every compiler lets [&] capture; the named
        // capture gives the lambda an ordinary reference.
        const Failure failure =
            test::failure_of([&, &sender = sender] { send_case.send(sender, file.descriptor()); });
        EXPECT_EQ(failure.kind(), "BrokenPipeError");
        EXPECT_EQ(failure.text(), "[Errno 32] Broken pipe");
        // The send must leave no trace in the thread: neither a changed signal mask nor a signal
        // that would strike once unblocked.
        EXPECT_FALSE(test::sigpipe_blocked());
        EXPECT_FALSE(sigpipe_pending());
    }
}

TEST(Socket, SendFileLeavesASigpipeThatWasPendingBefore) {
    test::expect_sigpipe_would_end_the_process();
    const sigset_t sigpipe = only_sigpipe();
    // Blocked first, so that the signal raised next stays pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
    ::pthread_kill(::pthread_self(), SIGPIPE);
    ASSERT_TRUE(sigpipe_pending());

    const TempFile file("0123456789");
    auto [sender, receiver] = Socket::pair();
    receiver.close();
    // Signals of this kind do not queue: one raised by the send would merge with the one already
    // pending. The send must therefore leave it alone and not clear it as its own.
    EXPECT_EQ(test::failure_of([&, &sender = sender] {
                  sender.send_file_some(file.descriptor(), 0, 10);
              }).kind(),
              "BrokenPipeError");
    // Both states are read before the clean-up below changes them, and are judged after it.
    const bool kept = sigpipe_pending();
    const bool still_blocked = test::sigpipe_blocked();

    // With no time to wait, this takes the pending signal away. It has to happen before the
    // unblocking, which would otherwise deliver the signal and end the test program.
    const timespec no_wait{};
    ::sigtimedwait(&sigpipe, nullptr, &no_wait);
    pthread_sigmask(SIG_UNBLOCK, &sigpipe, nullptr);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(still_blocked);
}

#endif

}  // namespace
}  // namespace zok
