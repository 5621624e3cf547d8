#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "sys/file_handle.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

// The few socket calls whose form differs between POSIX and Winsock, so that
// Socket is written once. Every call reports failure as the system does
// (a negative count, false or NO_HANDLE) and last_error() then tells why, as
// an errno value on every system.
namespace zok::socket_system {

#ifdef _WIN32
using Handle = SOCKET;
inline constexpr Handle NO_HANDLE = INVALID_SOCKET;
inline constexpr int SHUTDOWN_BOTH = SD_BOTH;
inline constexpr int SHUTDOWN_SEND = SD_SEND;
inline constexpr int LISTENER_ADDRESS_OPTION = SO_EXCLUSIVEADDRUSE;
#else
using Handle = int;
inline constexpr Handle NO_HANDLE = -1;
inline constexpr int SHUTDOWN_BOTH = SHUT_RDWR;
inline constexpr int SHUTDOWN_SEND = SHUT_WR;
inline constexpr int LISTENER_ADDRESS_OPTION = SO_REUSEADDR;
#endif

// Starts the system's socket library once per process (Winsock needs it
// before any call, name look-ups included).
void start();

int last_error();

// Non-blocking and not inherited by child processes.
Handle open(int type);
std::pair<Handle, Handle> open_pair();
Handle accept(Handle listener, sockaddr_in& peer);
void close(Handle handle) noexcept;

bool set_flag(Handle handle, int level, int option);
// The error of a connection the handle was making (SO_ERROR), or
// last_error() when that cannot be read.
int pending_error(Handle handle);
bool local_address(Handle handle, sockaddr_in& address);
// One wait for the events; the count of ready handles, 0 on time-out.
int poll_one(Handle handle, short events, int wait_ms);
// Whether a connect() that failed with this error goes on in the background.
bool connect_under_way(int error_number);

std::ptrdiff_t send(Handle handle, std::span<const std::uint8_t> data);
std::ptrdiff_t receive(Handle handle, std::span<std::uint8_t> buffer);
// Receives without taking the bytes from the socket.
std::ptrdiff_t peek(Handle handle, std::span<std::uint8_t> buffer);
std::ptrdiff_t send_to(Handle handle, std::span<const std::uint8_t> data,
                       const sockaddr_in& destination);
// Receives one datagram. One longer than the buffer fills it and sets
// `truncated`; the rest of it is lost.
std::ptrdiff_t receive_from(Handle handle, std::span<std::uint8_t> buffer, sockaddr_in& source,
                            bool& truncated);
// Sends up to count bytes of an open file from offset.
std::ptrdiff_t send_file(Handle handle, FileHandle::Native file, std::int64_t offset,
                         std::size_t count);

}  // namespace zok::socket_system
