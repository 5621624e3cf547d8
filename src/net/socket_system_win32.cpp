/*
 * Gives Winsock the behaviour the shared interface promises. Error codes are translated to errno
 * values by errno_of, so callers can test for the same numbers on every system. New sockets start
 * out blocking inside an Owned, which closes them if a later set-up step fails, and are released
 * to the caller once they are non-blocking and not inheritable. The data calls cut their lengths
 * to what Winsock's int parameters can hold, so a caller must go on from the count returned.
 */
#include "net/socket_system.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <mswsock.h>
#include <ws2tcpip.h>

#include "base/failure.h"
#include "sys/file_system.h"

namespace zok::socket_system {

namespace {

// The largest piece of a file read for one send.
constexpr std::size_t FILE_PIECE = 64 * 1024;

// Codes without a case, 0 among them, pass through unchanged, so "no error" stays 0. WSAESHUTDOWN
// becomes EPIPE, which is what POSIX reports for sending after the sending side was shut down.
int errno_of(int wsa_error) {
    switch (wsa_error) {
        case WSAEWOULDBLOCK:
            return EWOULDBLOCK;
        case WSAEINPROGRESS:
        case WSAEALREADY:
            return EINPROGRESS;
        case WSAEINTR:
            return EINTR;
        case WSAEBADF:
        case WSAENOTSOCK:
            return EBADF;
        case WSAEACCES:
            return EACCES;
        case WSAEINVAL:
            return EINVAL;
        case WSAEMFILE:
            return EMFILE;
        case WSAEMSGSIZE:
            return EMSGSIZE;
        case WSAEADDRINUSE:
            return EADDRINUSE;
        case WSAEADDRNOTAVAIL:
            return EADDRNOTAVAIL;
        case WSAENETDOWN:
            return ENETDOWN;
        case WSAENETUNREACH:
            return ENETUNREACH;
        case WSAENETRESET:
            return ENETRESET;
        case WSAECONNABORTED:
            return ECONNABORTED;
        case WSAECONNRESET:
            return ECONNRESET;
        case WSAENOBUFS:
            return ENOBUFS;
        case WSAEISCONN:
            return EISCONN;
        case WSAENOTCONN:
            return ENOTCONN;
        case WSAESHUTDOWN:
            return EPIPE;
        case WSAETIMEDOUT:
            return ETIMEDOUT;
        case WSAECONNREFUSED:
            return ECONNREFUSED;
        case WSAEHOSTUNREACH:
            return EHOSTUNREACH;
        default:
            return wsa_error;
    }
}

// Left blocking so that open_pair can connect and accept in plain sequence; open() switches the
// mode itself. Any type other than SOCK_STREAM gets UDP. Calling start() here means that opening a
// socket needs no earlier set-up by the caller, but also that it throws when Winsock cannot start.
Handle open_blocking(int type) {
    start();
    const int protocol = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    return ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool make_non_blocking(Handle handle) {
    u_long on = 1;
    return ::ioctlsocket(handle, static_cast<long>(FIONBIO), &on) == 0;
}

// Closes the handle on every path unless released.
class Owned {
  public:
    explicit Owned(Handle handle) : handle_(handle) {}
    ~Owned() {
        if (handle_ != NO_HANDLE) ::closesocket(handle_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Handle get() const { return handle_; }
    // Leaves NO_HANDLE behind, so the destructor then closes nothing and the caller owns the
    // handle.
    Handle release() { return std::exchange(handle_, NO_HANDLE); }

  private:
    Handle handle_;
};

// Must directly follow the call it judges, as the next Winsock call may replace the error. The
// failure is built before unwinding closes the Owned handles, so closing them cannot change the
// code reported.
void check(bool done) {
    if (!done) throw system_failure(last_error());
}

}  // namespace

void start() {
    // The initialisation of a static local runs once even when several threads arrive together,
    // and the others wait for it. The result is kept, so after a failed start every later call
    // throws the same failure.
    static const int result = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before
    // Winsock has started.
    if (result != 0) throw system_failure(errno_of(result));
}

int last_error() { return errno_of(::WSAGetLastError()); }

// By default a datagram socket that sent to a port where nothing listens
// fails its next receive with WSAECONNRESET, whoever it then waits for: a
// forged datagram could make every loop that receives print and spin. Where
// the switch is missing the loops still throttle what they print.
void ignore_unreachable_ports(Handle handle) {
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(handle, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
               nullptr);
}

Handle open(int type) {
    Owned socket(open_blocking(type));
    if (socket.get() == NO_HANDLE || !make_non_blocking(socket.get())) return NO_HANDLE;
    if (type == SOCK_DGRAM) ignore_unreachable_ports(socket.get());
    return socket.release();
}

// Windows has no socketpair(): two ends of a loopback TCP connection serve.
std::pair<Handle, Handle> open_pair() {
    Owned listener(open_blocking(SOCK_STREAM));
    check(listener.get() != NO_HANDLE);
    // The port stays 0, which lets the system pick a free one; getsockname below reads back the
    // port chosen, which connect then needs.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    check(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0);
    check(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0);
    check(::listen(listener.get(), 1) == 0);
    Owned first(open_blocking(SOCK_STREAM));
    check(first.get() != NO_HANDLE);
    // Works on a single thread because the system completes the connection into the listener's
    // backlog, without waiting for accept to be called.
    check(::connect(first.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0);
    Owned second(::accept(listener.get(), nullptr, nullptr));
    check(second.get() != NO_HANDLE);
    // Only now, since a non-blocking connect would have returned before the connection was made.
    check(make_non_blocking(first.get()) && make_non_blocking(second.get()));
    // The first end was opened as not inheritable, but accept takes no such flag, so it is cleared
    // on the second end separately.
    check(::SetHandleInformation(reinterpret_cast<HANDLE>(second.get()), HANDLE_FLAG_INHERIT, 0) !=
          0);
    return {first.release(), second.release()};
}

Handle accept(Handle listener, sockaddr_in& peer) {
    int size = sizeof peer;
    Owned accepted(::accept(listener, reinterpret_cast<sockaddr*>(&peer), &size));
    // If either step fails, the accepted connection is closed on return, so the caller never holds
    // a handle that blocks or is inherited by child processes.
    if (accepted.get() == NO_HANDLE || !make_non_blocking(accepted.get()) ||
        ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.get()), HANDLE_FLAG_INHERIT, 0) ==
            0) {
        return NO_HANDLE;
    }
    return accepted.release();
}

void close(Handle handle) noexcept { ::closesocket(handle); }

bool set_flag(Handle handle, int level, int option) {
    const BOOL on = TRUE;
    return ::setsockopt(handle, level, option, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

int pending_error(Handle handle) {
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
        return last_error();
    }
    // Winsock stores its own code in SO_ERROR, so it needs the same translation as last_error();
    // 0, for no error, comes through as 0.
    return errno_of(error);
}

bool local_address(Handle handle, sockaddr_in& address) {
    int size = sizeof address;
    return ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size) == 0;
}

int poll_one(Handle handle, short events, int wait_ms) {
    WSAPOLLFD entry{handle, events, 0};
    return ::WSAPoll(&entry, 1, wait_ms);
}

// A non-blocking connect() on Winsock says "would block" where POSIX says
// "in progress".
bool connect_under_way(int error_number) {
    return error_number == EWOULDBLOCK || error_number == EINPROGRESS;
}

namespace {

// Winsock takes lengths as int. A span of 3,000,000,000 bytes is cut to 2,147,483,647, where a
// bare cast would give a negative length; the call then handles just the first part.
int length_of(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, static_cast<std::size_t>(INT_MAX)));
}

}  // namespace

std::ptrdiff_t send(Handle handle, std::span<const std::uint8_t> data) {
    return ::send(handle, reinterpret_cast<const char*>(data.data()), length_of(data.size()), 0);
}

std::ptrdiff_t receive(Handle handle, std::span<std::uint8_t> buffer) {
    return ::recv(handle, reinterpret_cast<char*>(buffer.data()), length_of(buffer.size()), 0);
}

std::ptrdiff_t peek(Handle handle, std::span<std::uint8_t> buffer) {
    return ::recv(handle, reinterpret_cast<char*>(buffer.data()), length_of(buffer.size()),
                  MSG_PEEK);
}

std::ptrdiff_t send_to(Handle handle, std::span<const std::uint8_t> data,
                       const sockaddr_in& destination) {
    return ::sendto(handle, reinterpret_cast<const char*>(data.data()), length_of(data.size()), 0,
                    reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

// Winsock fills the buffer with the first part of a longer datagram, and
// fails the call with WSAEMSGSIZE rather than telling the datagram's length.
std::ptrdiff_t receive_from(Handle handle, std::span<std::uint8_t> buffer, sockaddr_in& source,
                            bool& truncated) {
    int size = sizeof source;
    const int length = length_of(buffer.size());
    const int received = ::recvfrom(handle, reinterpret_cast<char*>(buffer.data()), length, 0,
                                    reinterpret_cast<sockaddr*>(&source), &size);
    truncated = received == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE;
    // Turns the failure into the result POSIX gives: for a 1500-byte datagram and a 1000-byte
    // buffer, recvfrom fails with WSAEMSGSIZE and this returns 1000 with truncated set. Other
    // failures stay negative.
    return truncated ? length : received;
}

// Read and sent in pieces: a piece the socket did not take is read again on
// the next call, from the offset the caller then gives.
std::ptrdiff_t send_file(Handle handle, FileHandle::Native file, std::int64_t offset,
                         std::size_t count) {
    // Bounds the memory used by one call: a count of 200,000 reads at most 65,536 bytes, so the
    // caller has to call again for the rest.
    std::vector<std::uint8_t> piece(std::min(count, FILE_PIECE));
    const std::ptrdiff_t read =
        file_system::read_at(file, piece, static_cast<std::uint64_t>(offset));
    // Thrown rather than returned as a negative count, because last_error() would look up a socket
    // error and not the file's.
    if (read < 0) throw system_failure(file_system::last_error());
    if (read == 0) return 0;
    // The cast cannot overflow, as read is at most FILE_PIECE. The count returned is what the
    // socket took, which may be less than was read.
    return ::send(handle, reinterpret_cast<const char*>(piece.data()), static_cast<int>(read), 0);
}

}  // namespace zok::socket_system
