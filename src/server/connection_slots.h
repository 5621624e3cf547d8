#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "net/cancellation.h"

namespace zok {

// Where every caller that comes through the tunnel connects from.
inline constexpr const char* TUNNEL_ADDRESS = "127.0.0.1";

// Counts the connections being served, overall and per caller address, so
// that none can hold places it does not use. Callers from TUNNEL_ADDRESS
// count only overall: they are everybody who comes through the tunnel.
//
// A new connection beyond a cap makes room: of the connections within that
// cap whose request has not all arrived, the one that has received least,
// and among those the one that has waited longest, is closed and gives up its
// place. Only when every one has its request is the new connection refused.
class ConnectionSlots {
  public:
    using Clock = std::chrono::steady_clock;

    // Why the slots closed a connection.
    enum class Closed { to_make_room, silent };

    // A connection's place while it is served; given back when it goes, or
    // as soon as the slots close the connection.
    class Slot {
      public:
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        // Cancelled when the slots close the connection: the connection's
        // socket is watched with it (Cancellation::Watch).
        Cancellation& closing() const;
        // Counts bytes of the request as they arrive.
        void received(std::size_t count) const;
        // The request is all there: the connection is no longer closed to
        // make room.
        void request_complete() const;
        // Why the slots closed the connection; nothing while they have not.
        std::optional<Closed> closed() const;

      private:
        friend class ConnectionSlots;
        struct Connection;
        struct Table;
        Slot(std::shared_ptr<Table> table, std::shared_ptr<Connection> connection);

        // Shared, so a slot may outlive the ConnectionSlots it came from.
        std::shared_ptr<Table> table_;
        std::shared_ptr<Connection> connection_;
    };

    ConnectionSlots(std::size_t max_total, std::size_t max_per_address);

    // A slot for a connection from the address, room made for it when a cap
    // is reached; nothing when no room can be made. Any thread.
    std::optional<Slot> take(const std::string& address, Clock::time_point now = Clock::now());
    // Closes the connections that have received nothing `limit` after their
    // slot was taken, however many places are free. Any thread.
    void close_silent(Clock::duration limit, Clock::time_point now = Clock::now());

  private:
    const std::size_t max_total_;
    const std::size_t max_per_address_;
    std::shared_ptr<Slot::Table> table_;
};

}  // namespace zok
