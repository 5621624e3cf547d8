/*
 * Carries out the declared socket calls directly on the system's own, keeping no state between
 * them. Sockets come out of open, open_pair and accept already non-blocking and closed on exec, so
 * a send or receive that cannot go on fails at once and waiting is left to poll_one. A failed call
 * returns the system's value and leaves the reason in errno for last_error(); open_pair throws
 * instead.
 */
#include "net/socket_system.h"

#include <cerrno>
#include <csignal>

#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/failure.h"
#include "sys/signal_block_posix.h"

namespace zok::socket_system {

void start() {}

int last_error() { return errno; }

// The flags go in with the call itself: set afterwards, they would leave a gap in which another
// thread's fork and exec could inherit the descriptor.
Handle open(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

std::pair<Handle, Handle> open_pair() {
    int descriptors[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, descriptors) != 0) {
        throw system_failure(errno);
    }
    return {descriptors[0], descriptors[1]};
}

Handle accept(Handle listener, sockaddr_in& peer) {
    socklen_t size = sizeof peer;
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
}

void close(Handle handle) noexcept { ::close(handle); }

bool set_flag(Handle handle, int level, int option) {
    const int on = 1;
    return ::setsockopt(handle, level, option, &on, sizeof on) == 0;
}

int pending_error(Handle handle) {
    int error = 0;
    socklen_t size = sizeof error;
    // Reading SO_ERROR also clears it, so a second call after a failed connection returns 0.
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

bool local_address(Handle handle, sockaddr_in& address) {
    socklen_t size = sizeof address;
    return ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size) == 0;
}

int poll_one(Handle handle, short events, int wait_ms) {
    pollfd entry{handle, events, 0};
    return ::poll(&entry, 1, wait_ms);
}

bool connect_under_way(int error_number) { return error_number == EINPROGRESS; }

std::ptrdiff_t send(Handle handle, std::span<const std::uint8_t> data) {
    // With MSG_NOSIGNAL a peer that has gone shows as EPIPE instead of a SIGPIPE that could end
    // the process.
    return ::send(handle, data.data(), data.size(), MSG_NOSIGNAL);
}

std::ptrdiff_t receive(Handle handle, std::span<std::uint8_t> buffer) {
    return ::recv(handle, buffer.data(), buffer.size(), 0);
}

std::ptrdiff_t peek(Handle handle, std::span<std::uint8_t> buffer) {
    return ::recv(handle, buffer.data(), buffer.size(), MSG_PEEK);
}

std::ptrdiff_t send_to(Handle handle, std::span<const std::uint8_t> data,
                       const sockaddr_in& destination) {
    return ::sendto(handle, data.data(), data.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

std::ptrdiff_t receive_from(Handle handle, std::span<std::uint8_t> buffer, sockaddr_in& source,
                            bool& truncated) {
    iovec piece{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(handle, &message, 0);
    // The flags mean something only after a successful call. A 1500-byte datagram read into 1000
    // bytes returns 1000 with MSG_TRUNC set.
    truncated = received >= 0 && (message.msg_flags & MSG_TRUNC) != 0;
    return received;
}

std::ptrdiff_t send_file(Handle handle, FileHandle::Native file, std::int64_t offset,
                         std::size_t count) {
    // sendfile moves this copy forward, and the file's own position stays where it was.
    off_t position = offset;
    ssize_t sent = 0;
    int error_number = 0;
    {
        // sendfile cannot take MSG_NOSIGNAL.
        const SignalBlock no_sigpipe(SIGPIPE);
        sent = ::sendfile(handle, file, &position, count);
        // Saved before the block ends, because the system calls that restore the signal state may
        // overwrite errno.
        error_number = errno;
    }
    errno = error_number;
    return sent;
}

}  // namespace zok::socket_system
