#include "net/socket.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/failure.h"

namespace zok {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

Deadline deadline_after(Timeout limit) {
    return limit ? Deadline(Clock::now() + *limit) : std::nullopt;
}

Failure not_open() { return system_failure(EBADF); }

// Keeps a call that cannot take MSG_NOSIGNAL (sendfile) from raising SIGPIPE
// in the process, whoever hosts it: the signal is blocked in this thread
// meanwhile, and one the call raised is taken off before the mask returns.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        was_pending_ = pending();
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~SigpipeBlock() {
        // One pending before the call belongs to someone else.
        if (!was_pending_ && pending()) {
            const timespec no_wait{};
            while (::sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    static bool pending() {
        sigset_t set;
        sigemptyset(&set);
        ::sigpending(&set);
        return sigismember(&set, SIGPIPE) == 1;
    }

    sigset_t pipe_{};
    sigset_t saved_{};
    bool was_pending_ = false;
};

}  // namespace

struct Socket::State {
    mutable std::mutex mutex;
    std::condition_variable idle;
    int descriptor = -1;
    int users = 0;  // calls under way on the descriptor
    bool closing = false;
    Timeout timeout;
};

// Marks one call under way on the descriptor, so close() waits for it.
class Socket::Use {
  public:
    explicit Use(const Socket& socket) : state_(socket.state_.get()) {
        if (state_ == nullptr) throw not_open();
        std::lock_guard lock(state_->mutex);
        if (state_->closing || state_->descriptor < 0) throw not_open();
        ++state_->users;
        descriptor_ = state_->descriptor;
        timeout_ = state_->timeout;
    }
    ~Use() {
        std::lock_guard lock(state_->mutex);
        if (--state_->users == 0) state_->idle.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    int descriptor() const { return descriptor_; }

    // Fails the call when close() came while it waited.
    void check_open() const {
        if (closing()) throw not_open();
    }

    // The failure for a system call's error. A close() from another thread
    // makes calls fail in their own ways (EPIPE, EINVAL, ...); the caller
    // must see the one failure a closed socket gives.
    Failure failure(int error_number) const {
        return closing() ? not_open() : system_failure(error_number);
    }

    // Waits until the descriptor is ready for the events or the time-out ends.
    void wait_for(short events) const {
        if (!ready_by(events, deadline_after(timeout_))) throw timed_out();
    }

    // Waits until the descriptor is ready for the events (true) or the
    // deadline has passed (false).
    bool ready_by(short events, Deadline deadline) const {
        for (;;) {
            int wait_ms = -1;
            if (deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                wait_ms = static_cast<int>(
                    std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
            }
            pollfd entry{descriptor_, events, 0};
            const int ready = ::poll(&entry, 1, wait_ms);
            const int error_number = errno;
            check_open();
            if (ready > 0) return true;
            if (ready == 0) return false;
            if (error_number != EINTR) throw system_failure(error_number);
        }
    }

    // Throws the failure of a connection that the descriptor was making.
    void check_connected() const {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            throw failure(errno);
        }
        if (error != 0) throw failure(error);
    }

  private:
    bool closing() const {
        std::lock_guard lock(state_->mutex);
        return state_->closing;
    }

    State* state_;
    int descriptor_ = -1;
    Timeout timeout_;
};

Socket::Socket(Type type) : state_(std::make_unique<State>()) {
    const int kind = type == Type::tcp ? SOCK_STREAM : SOCK_DGRAM;
    // Non-blocking: every wait goes through poll(), which close() can wake.
    state_->descriptor = ::socket(AF_INET, kind | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state_->descriptor < 0) throw system_failure(errno);
}

Socket::Socket() = default;

Socket Socket::adopt(int descriptor) {
    Socket socket;
    socket.state_ = std::make_unique<State>();
    socket.state_->descriptor = descriptor;
    return socket;
}

std::pair<Socket, Socket> Socket::pair() {
    int descriptors[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, descriptors) != 0) {
        throw system_failure(errno);
    }
    return {adopt(descriptors[0]), adopt(descriptors[1])};
}

Socket::Socket(Socket&& other) noexcept = default;

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

Socket::~Socket() { close(); }

bool Socket::is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->descriptor >= 0 && !state_->closing;
}

void Socket::close() noexcept {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (state_->descriptor < 0 || state_->closing) return;
    state_->closing = true;
    if (state_->users > 0) {
        // Wakes a thread waiting in poll(); it sees `closing` and leaves.
        ::shutdown(state_->descriptor, SHUT_RDWR);
        state_->idle.wait(lock, [this] { return state_->users == 0; });
    }
    ::close(state_->descriptor);
    state_->descriptor = -1;
}

void Socket::set_reuse_address() {
    Use use(*this);
    const int on = 1;
    if (::setsockopt(use.descriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        throw use.failure(errno);
    }
}

void Socket::set_broadcast() {
    Use use(*this);
    const int on = 1;
    if (::setsockopt(use.descriptor(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        throw use.failure(errno);
    }
}

void Socket::set_timeout(Timeout timeout) {
    if (!state_) throw not_open();
    std::lock_guard lock(state_->mutex);
    state_->timeout = timeout;
}

Timeout Socket::timeout() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return state_->timeout;
}

void Socket::bind(const Endpoint& local) {
    Use use(*this);
    const sockaddr_in address = to_sockaddr(local);
    if (::bind(use.descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        throw use.failure(errno);
    }
}

bool Socket::try_bind(const Endpoint& local) {
    Use use(*this);
    const sockaddr_in address = to_sockaddr(local);
    if (::bind(use.descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
        return true;
    }
    if (errno == EADDRINUSE) return false;
    throw use.failure(errno);
}

void Socket::listen(int backlog) {
    Use use(*this);
    if (::listen(use.descriptor(), backlog) != 0) throw use.failure(errno);
}

Accepted Socket::accept() {
    std::optional<Accepted> accepted = accept_within(timeout());
    if (!accepted) throw timed_out();
    return std::move(*accepted);
}

std::optional<Accepted> Socket::accept_within(Timeout limit) {
    Use use(*this);
    const Deadline deadline = deadline_after(limit);
    for (;;) {
        if (!use.ready_by(POLLIN, deadline)) return std::nullopt;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int descriptor = ::accept4(use.descriptor(), reinterpret_cast<sockaddr*>(&peer),
                                         &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) return Accepted{adopt(descriptor), from_sockaddr(peer)};
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            throw use.failure(errno);
        }
    }
}

void Socket::connect(const std::string& host, std::uint16_t port) {
    if (!start_connect(host, port)) throw system_failure(EADDRNOTAVAIL);
    finish_connect();
}

bool Socket::start_connect(const std::string& host, std::uint16_t port) {
    const sockaddr_in address = to_sockaddr(resolve(host, port));
    Use use(*this);
    if (::connect(use.descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0 ||
        errno == EINPROGRESS) {
        return true;
    }
    if (errno == EADDRNOTAVAIL) return false;
    throw use.failure(errno);
}

bool Socket::wait_connected(Timeout limit) {
    Use use(*this);
    if (!use.ready_by(POLLOUT, deadline_after(limit))) return false;
    use.check_connected();
    return true;
}

void Socket::finish_connect() {
    Use use(*this);
    use.wait_for(POLLOUT);
    use.check_connected();
}

std::size_t Socket::send_some(std::span<const std::uint8_t> data) {
    Use use(*this);
    for (;;) {
        const ssize_t sent = ::send(use.descriptor(), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            use.wait_for(POLLOUT);
        } else if (errno != EINTR) {
            throw use.failure(errno);
        }
    }
}

void Socket::send_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) data = data.subspan(send_some(data));
}

std::size_t Socket::send_file_some(int file_descriptor, std::int64_t offset, std::size_t count) {
    Use use(*this);
    off_t position = offset;
    for (;;) {
        ssize_t sent = 0;
        int error_number = 0;
        {
            const SigpipeBlock no_sigpipe;
            sent = ::sendfile(use.descriptor(), file_descriptor, &position, count);
            error_number = errno;
        }
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
            use.wait_for(POLLOUT);
        } else if (error_number != EINTR) {
            throw use.failure(error_number);
        }
    }
}

std::size_t Socket::receive_some(std::span<std::uint8_t> buffer) {
    Use use(*this);
    for (;;) {
        const ssize_t received = ::recv(use.descriptor(), buffer.data(), buffer.size(), 0);
        if (received >= 0) {
            use.check_open();
            return static_cast<std::size_t>(received);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            use.wait_for(POLLIN);
        } else if (errno != EINTR) {
            throw use.failure(errno);
        }
    }
}

void Socket::send_to(std::span<const std::uint8_t> data, const std::string& host,
                     std::uint16_t port) {
    const sockaddr_in address = to_sockaddr(resolve(host, port));
    Use use(*this);
    for (;;) {
        const ssize_t sent = ::sendto(use.descriptor(), data.data(), data.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent >= 0) return;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            use.wait_for(POLLOUT);
        } else if (errno != EINTR) {
            throw use.failure(errno);
        }
    }
}

Datagram Socket::receive_from(std::size_t max_size) {
    std::optional<Datagram> datagram = receive_from_within(max_size, timeout());
    if (!datagram) throw timed_out();
    return std::move(*datagram);
}

std::optional<Datagram> Socket::receive_from_within(std::size_t max_size, Timeout limit) {
    Use use(*this);
    const Deadline deadline = deadline_after(limit);
    Datagram datagram;
    datagram.data.resize(max_size);
    for (;;) {
        if (!use.ready_by(POLLIN, deadline)) return std::nullopt;
        sockaddr_in source{};
        socklen_t size = sizeof source;
        const ssize_t received =
            ::recvfrom(use.descriptor(), datagram.data.data(), datagram.data.size(), 0,
                       reinterpret_cast<sockaddr*>(&source), &size);
        if (received >= 0) {
            use.check_open();
            datagram.data.resize(static_cast<std::size_t>(received));
            datagram.source = from_sockaddr(source);
            return datagram;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            throw use.failure(errno);
        }
    }
}

Endpoint Socket::local_endpoint() const {
    Use use(*this);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(use.descriptor(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw use.failure(errno);
    }
    return from_sockaddr(address);
}

void Socket::shutdown_send() {
    Use use(*this);
    if (::shutdown(use.descriptor(), SHUT_WR) != 0) throw use.failure(errno);
}

}  // namespace zok
