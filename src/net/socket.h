#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include "base/bytes.h"
#include "net/endpoint.h"
#include "net/socket_system.h"
#include "sys/file_handle.h"

namespace zok {

using Timeout = std::optional<std::chrono::milliseconds>;  // nothing: wait for ever

struct Datagram;
struct Accepted;

// An IPv4 TCP or UDP socket (or one end of a local pair, see pair()) that
// closes itself. Every waiting call honours the socket's time-out (a Failure
// of kind TimeoutError, "timed out"), but for the calls that are given a
// limit of their own: for loops that wait in slices, running out of time is
// no failure, so those return nothing instead.
//
// close() may be called from any thread while another thread waits on the
// socket: it wakes the waiter, waits for it to leave the system call and only
// then releases the descriptor, so no thread ever uses a released (and maybe
// reused) descriptor. The woken call fails with "[Errno 9] Bad file
// descriptor", as any later call does. To share a socket between its user and
// a thread that may close it, hold it in a std::shared_ptr.
class Socket {
  public:
    enum class Type { tcp, udp };

    Socket();
    explicit Socket(Type type);
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    static Socket tcp() { return Socket(Type::tcp); }
    static Socket udp() { return Socket(Type::udp); }
    // Two connected stream sockets without TCP (a local socket pair), for
    // feeding a connection handler in-process. Everything but the calls
    // that need an IPv4 address (bind, connect, local_endpoint, the
    // datagram calls) works on them as on a TCP connection.
    static std::pair<Socket, Socket> pair();

    bool is_open() const;

    void set_reuse_address();
    // For a server's listening socket, before bind: its port can be bound
    // again at once after a stop, while closed connections linger. That is
    // address reuse on POSIX; Windows allows it anyway, and there address
    // reuse would let another socket take over the port, so the listener
    // takes it for exclusive use instead.
    void set_listener_address_use();
    void set_broadcast();
    void set_timeout(Timeout timeout);
    Timeout timeout() const;

    void bind(const Endpoint& local);
    // As bind(), but an address in use (EADDRINUSE) is false, not a failure.
    bool try_bind(const Endpoint& local);
    void listen(int backlog);
    Accepted accept();
    // Waits up to `limit` for a connection; nothing when none came.
    std::optional<Accepted> accept_within(Timeout limit);
    // Resolves the host, then connects within the time-out.
    void connect(const std::string& host, std::uint16_t port);
    // Resolves the host and starts connecting without waiting for the
    // connection. False when the socket's local address is already in a
    // connection to that destination (EADDRNOTAVAIL).
    bool start_connect(const std::string& host, std::uint16_t port);
    // Waits up to `limit` (not the socket's time-out) for the connection
    // that start_connect began: true once it is made, false while it is
    // still under way. A failed connection throws as connect() does.
    bool wait_connected(Timeout limit);
    // Waits within the socket's time-out for the connection that
    // start_connect began, as connect() does.
    void finish_connect();

    // One send; returns how many bytes went out.
    std::size_t send_some(std::span<const std::uint8_t> data);
    void send_all(std::span<const std::uint8_t> data);
    // Sends up to count bytes of an open file from offset, without copying
    // them through user space where the system can; returns how many went
    // out (0 at its end).
    // A peer that has gone is a Failure, never a SIGPIPE.
    std::size_t send_file_some(FileHandle::Native file, std::int64_t offset, std::size_t count);
    // One receive into buffer; 0 means the peer closed its side.
    std::size_t receive_some(std::span<std::uint8_t> buffer);
    // Without waiting: whether the peer has closed (or only ended its
    // sending) and everything it sent has been read, or the connection broke.
    // Bytes the peer sent stay unread. A socket closed here fails as any
    // call on it does.
    bool peer_gone() const;

    void send_to(std::span<const std::uint8_t> data, const std::string& host, std::uint16_t port);
    // A datagram longer than max_size arrives cut to it and marked truncated.
    Datagram receive_from(std::size_t max_size);
    // Waits up to `limit` for a datagram; nothing when none came.
    std::optional<Datagram> receive_from_within(std::size_t max_size, Timeout limit);

    Endpoint local_endpoint() const;
    // Ends the sending side, so the peer reads an orderly end of data.
    void shutdown_send();
    // Releases the descriptor; see the class comment. Never fails.
    void close() noexcept;

  private:
    struct State;
    class Use;
    static Socket adopt(socket_system::Handle descriptor);
    std::unique_ptr<State> state_;
};

struct Datagram {
    Bytes data;
    Endpoint source;
    // It was longer than the size asked for: data holds only its first part.
    bool truncated = false;
};

struct Accepted {
    Socket socket;
    Endpoint peer;
};

}  // namespace zok
