#include "net/socket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/failure.h"
#include "net/socket_system.h"

namespace zok {

namespace {

namespace os = socket_system;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

Deadline deadline_after(Timeout limit) {
    return limit ? Deadline(Clock::now() + *limit) : std::nullopt;
}

Failure not_open() { return system_failure(EBADF); }

#ifdef _WIN32
// Winsock cannot shut a listening socket down, and shutting a connected one
// down need not wake a WSAPoll() in another thread: waits go in slices that
// look at `closing` between them.
constexpr int LONGEST_POLL_MS = 50;
#else
constexpr int LONGEST_POLL_MS = -1;  // none: close() wakes poll()
#endif

}  // namespace

struct Socket::State {
    mutable std::mutex mutex;
    std::condition_variable idle;
    os::Handle descriptor = os::NO_HANDLE;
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
        if (state_->closing || state_->descriptor == os::NO_HANDLE) throw not_open();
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

    os::Handle descriptor() const { return descriptor_; }
    Timeout timeout() const { return timeout_; }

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

    // Makes a non-blocking call until it goes through, and gives its result:
    // waits for the events while the system would block, and calls again
    // after a signal. Nothing when the deadline passes first. With `wait`
    // first, the call is made only once the events are there: a listener
    // out of descriptors fails an accept even while nobody is waiting.
    enum class First { call, wait };
    template <typename Call>
    std::optional<std::ptrdiff_t> until_through(short events, Deadline deadline, First first,
                                                Call call) const {
        if (first == First::wait && !ready_by(events, deadline)) return std::nullopt;
        for (;;) {
            const std::ptrdiff_t result = call();
            if (result >= 0) return result;
            const int error_number = os::last_error();
            if (error_number == EINTR) continue;
            if (error_number != EAGAIN && error_number != EWOULDBLOCK) throw failure(error_number);
            if (!ready_by(events, deadline)) return std::nullopt;
        }
    }

    // The same within the socket's own time-out, whose end is a failure.
    // Every such call ends at its first progress, so the time-out bounds a
    // wait without progress.
    template <typename Call>
    std::size_t within_timeout(short events, Call call) const {
        const std::optional<std::ptrdiff_t> result =
            until_through(events, deadline_after(timeout_), First::call, call);
        if (!result) throw timed_out();
        return static_cast<std::size_t>(*result);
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
            const bool sliced = LONGEST_POLL_MS >= 0 && (wait_ms < 0 || wait_ms > LONGEST_POLL_MS);
            if (sliced) wait_ms = LONGEST_POLL_MS;
            const int ready = os::poll_one(descriptor_, events, wait_ms);
            const int error_number = os::last_error();
            check_open();
            if (ready > 0) return true;
            if (ready == 0) {
                if (!sliced) return false;
                continue;
            }
            if (error_number != EINTR) throw system_failure(error_number);
        }
    }

    // Throws the failure of a connection that the descriptor was making.
    void check_connected() const {
        const int error = os::pending_error(descriptor_);
        if (error != 0) throw failure(error);
    }

  private:
    bool closing() const {
        std::lock_guard lock(state_->mutex);
        return state_->closing;
    }

    State* state_;
    os::Handle descriptor_ = os::NO_HANDLE;
    Timeout timeout_;
};

Socket::Socket(Type type) : state_(std::make_unique<State>()) {
    const int kind = type == Type::tcp ? SOCK_STREAM : SOCK_DGRAM;
    // Non-blocking: every wait goes through poll(), which close() can wake.
    state_->descriptor = os::open(kind);
    if (state_->descriptor == os::NO_HANDLE) throw system_failure(os::last_error());
}

Socket::Socket() = default;

Socket Socket::adopt(socket_system::Handle descriptor) {
    Socket socket;
    socket.state_ = std::make_unique<State>();
    socket.state_->descriptor = descriptor;
    return socket;
}

std::pair<Socket, Socket> Socket::pair() {
    const auto [first, second] = os::open_pair();
    return {adopt(first), adopt(second)};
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
    return state_->descriptor != os::NO_HANDLE && !state_->closing;
}

void Socket::close() noexcept {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (state_->descriptor == os::NO_HANDLE || state_->closing) return;
    state_->closing = true;
    if (state_->users > 0) {
        // Wakes a thread waiting in poll(); it sees `closing` and leaves.
        ::shutdown(state_->descriptor, os::SHUTDOWN_BOTH);
        state_->idle.wait(lock, [this] { return state_->users == 0; });
    }
    os::close(state_->descriptor);
    state_->descriptor = os::NO_HANDLE;
}

void Socket::set_reuse_address() {
    Use use(*this);
    if (!os::set_flag(use.descriptor(), SOL_SOCKET, SO_REUSEADDR)) {
        throw use.failure(os::last_error());
    }
}

void Socket::set_listener_address_use() {
    Use use(*this);
    if (!os::set_flag(use.descriptor(), SOL_SOCKET, os::LISTENER_ADDRESS_OPTION)) {
        throw use.failure(os::last_error());
    }
}

void Socket::set_broadcast() {
    Use use(*this);
    if (!os::set_flag(use.descriptor(), SOL_SOCKET, SO_BROADCAST)) {
        throw use.failure(os::last_error());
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
        throw use.failure(os::last_error());
    }
}

bool Socket::try_bind(const Endpoint& local) {
    Use use(*this);
    const sockaddr_in address = to_sockaddr(local);
    if (::bind(use.descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
        return true;
    }
    const int error_number = os::last_error();
    if (error_number == EADDRINUSE) return false;
    throw use.failure(error_number);
}

void Socket::listen(int backlog) {
    Use use(*this);
    if (::listen(use.descriptor(), backlog) != 0) throw use.failure(os::last_error());
}

Accepted Socket::accept() {
    std::optional<Accepted> accepted = accept_within(timeout());
    if (!accepted) throw timed_out();
    return std::move(*accepted);
}

std::optional<Accepted> Socket::accept_within(Timeout limit) {
    Use use(*this);
    sockaddr_in peer{};
    os::Handle descriptor = os::NO_HANDLE;
    const auto accepted = use.until_through(POLLIN, deadline_after(limit), Use::First::wait, [&] {
        descriptor = os::accept(use.descriptor(), peer);
        return descriptor == os::NO_HANDLE ? std::ptrdiff_t{-1} : std::ptrdiff_t{0};
    });
    if (!accepted) return std::nullopt;
    return Accepted{adopt(descriptor), from_sockaddr(peer)};
}

void Socket::connect(const std::string& host, std::uint16_t port) {
    if (!start_connect(host, port)) throw system_failure(EADDRNOTAVAIL);
    finish_connect();
}

bool Socket::start_connect(const std::string& host, std::uint16_t port) {
    const sockaddr_in address = to_sockaddr(resolve(host, port));
    Use use(*this);
    if (::connect(use.descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
        return true;
    }
    const int error_number = os::last_error();
    if (os::connect_under_way(error_number)) return true;
    if (error_number == EADDRNOTAVAIL) return false;
    throw use.failure(error_number);
}

bool Socket::wait_connected(Timeout limit) {
    Use use(*this);
    if (!use.ready_by(POLLOUT, deadline_after(limit))) return false;
    use.check_connected();
    return true;
}

void Socket::finish_connect() {
    Use use(*this);
    if (!use.ready_by(POLLOUT, deadline_after(use.timeout()))) throw timed_out();
    use.check_connected();
}

std::size_t Socket::send_some(std::span<const std::uint8_t> data) {
    Use use(*this);
    return use.within_timeout(POLLOUT, [&] { return os::send(use.descriptor(), data); });
}

void Socket::send_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) data = data.subspan(send_some(data));
}

std::size_t Socket::send_file_some(FileHandle::Native file, std::int64_t offset,
                                   std::size_t count) {
    Use use(*this);
    return use.within_timeout(POLLOUT,
                              [&] { return os::send_file(use.descriptor(), file, offset, count); });
}

std::size_t Socket::receive_some(std::span<std::uint8_t> buffer) {
    Use use(*this);
    const std::size_t received =
        use.within_timeout(POLLIN, [&] { return os::receive(use.descriptor(), buffer); });
    // A close() from another thread wakes the receive with no bytes: that is
    // a closed socket, not the peer's end of stream.
    use.check_open();
    return received;
}

bool Socket::peer_gone() const {
    Use use(*this);
    std::array<std::uint8_t, 1> byte{};
    const std::ptrdiff_t peeked = os::peek(use.descriptor(), byte);
    if (peeked >= 0) return peeked == 0;
    const int error_number = os::last_error();
    return error_number != EAGAIN && error_number != EWOULDBLOCK && error_number != EINTR;
}

void Socket::send_to(std::span<const std::uint8_t> data, const std::string& host,
                     std::uint16_t port) {
    const sockaddr_in address = to_sockaddr(resolve(host, port));
    Use use(*this);
    use.within_timeout(POLLOUT, [&] { return os::send_to(use.descriptor(), data, address); });
}

Datagram Socket::receive_from(std::size_t max_size) {
    std::optional<Datagram> datagram = receive_from_within(max_size, timeout());
    if (!datagram) throw timed_out();
    return std::move(*datagram);
}

std::optional<Datagram> Socket::receive_from_within(std::size_t max_size, Timeout limit) {
    Use use(*this);
    Datagram datagram;
    datagram.data.resize(max_size);
    sockaddr_in source{};
    const std::optional<std::ptrdiff_t> received =
        use.until_through(POLLIN, deadline_after(limit), Use::First::wait, [&] {
            return os::receive_from(use.descriptor(), datagram.data, source, datagram.truncated);
        });
    if (!received) return std::nullopt;
    use.check_open();
    datagram.data.resize(static_cast<std::size_t>(*received));
    datagram.source = from_sockaddr(source);
    return datagram;
}

Endpoint Socket::local_endpoint() const {
    Use use(*this);
    sockaddr_in address{};
    if (!os::local_address(use.descriptor(), address)) throw use.failure(os::last_error());
    return from_sockaddr(address);
}

void Socket::shutdown_send() {
    Use use(*this);
    if (::shutdown(use.descriptor(), os::SHUTDOWN_SEND) != 0) throw use.failure(os::last_error());
}

}  // namespace zok
