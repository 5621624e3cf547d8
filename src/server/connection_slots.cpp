/*
 * Limits how many connections hold a place, in total and per address, and closes a connection to
 * make room for a new one. A Table, shared by the ConnectionSlots and its Slots, lists the
 * holders, and a Slot gives its place back when destroyed. Whoever closes a connection records the
 * reason and frees the place under the table's mutex, then cancels it after unlocking.
 */
#include "server/connection_slots.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace zok {

// Shared by the table and the Slot, so it outlives its place: the Slot can still ask why it was
// closed.
struct ConnectionSlots::Slot::Connection {
    Connection(std::string address_, Clock::time_point taken_)
        : address(std::move(address_)), taken(taken_) {}

    const std::string address;
    const Clock::time_point taken;
    // Used without the table's mutex, unlike the fields below.
    Cancellation closing;
    // Under the table's mutex.
    std::uint64_t received = 0;
    bool request_complete = false;
    // Empty unless the table itself closed the connection.
    std::optional<Closed> closed;
};

struct ConnectionSlots::Slot::Table {
    std::mutex mutex;
    // The connections that hold a place, in the order they took it.
    std::vector<std::shared_ptr<Connection>> holding;
    // Places held by each address except TUNNEL_ADDRESS; an entry goes when its count reaches
    // zero.
    std::map<std::string, std::size_t> per_address;

    // Under the mutex; nothing when the connection holds no place any more.
    void release(const Connection& connection) {
        // Finds the connection by identity. One closed by the table is released again by its
        // Slot's destructor, and must not be counted down twice.
        const auto it = std::find_if(holding.begin(), holding.end(),
                                     [&](const auto& held) { return held.get() == &connection; });
        if (it == holding.end()) return;
        // Drops the table's reference, so the caller must hold another: the connection is still
        // read below.
        holding.erase(it);
        if (connection.address == TUNNEL_ADDRESS) return;
        const auto count = per_address.find(connection.address);
        if (--count->second == 0) per_address.erase(count);
    }

    // Under the mutex: the connection to close for room, of those from the
    // address when one is given.
    std::shared_ptr<Connection> least_advanced(const std::string* address) const {
        // Stays null when all candidates have completed their request, as those are never closed
        // for room.
        std::shared_ptr<Connection> found;
        for (const auto& connection : holding) {
            if (connection->request_complete) continue;
            if (address != nullptr && connection->address != *address) continue;
            // Strictly less: of equals, the first found has waited longest.
            if (!found || connection->received < found->received) found = connection;
        }
        return found;
    }
};

ConnectionSlots::Slot::Slot(std::shared_ptr<Table> table, std::shared_ptr<Connection> connection)
    : table_(std::move(table)), connection_(std::move(connection)) {}

// The lock ends with the body, before the members, and with them perhaps the last reference to the
// table, are destroyed.
ConnectionSlots::Slot::~Slot() {
    if (!table_) return;  // moved from
    std::lock_guard lock(table_->mutex);
    table_->release(*connection_);
}

Cancellation& ConnectionSlots::Slot::closing() const { return connection_->closing; }

void ConnectionSlots::Slot::received(std::size_t count) const {
    std::lock_guard lock(table_->mutex);
    connection_->received += count;
}

void ConnectionSlots::Slot::request_complete() const {
    std::lock_guard lock(table_->mutex);
    connection_->request_complete = true;
}

std::optional<ConnectionSlots::Closed> ConnectionSlots::Slot::closed() const {
    std::lock_guard lock(table_->mutex);
    return connection_->closed;
}

ConnectionSlots::ConnectionSlots(std::size_t max_total, std::size_t max_per_address)
    : max_total_(max_total),
      max_per_address_(max_per_address),
      table_(std::make_shared<Slot::Table>()) {}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take(const std::string& address,
                                                           Clock::time_point now) {
    std::shared_ptr<Slot::Connection> made_room_by_closing;
    std::optional<Slot> slot;
    {
        std::lock_guard lock(table_->mutex);
        // Connections from TUNNEL_ADDRESS are bound by the total alone.
        const bool counted_alone = address != TUNNEL_ADDRESS;
        const auto count = table_->per_address.find(address);
        const bool address_full = counted_alone && count != table_->per_address.end() &&
                                  count->second >= max_per_address_;
        if (address_full || table_->holding.size() >= max_total_) {
            // A full address must give up one of its own places; if only the total is full, any
            // address may lose one.
            made_room_by_closing = table_->least_advanced(address_full ? &address : nullptr);
            if (!made_room_by_closing) return std::nullopt;
            // Set before the cancel, so the thread it wakes finds the reason.
            made_room_by_closing->closed = Closed::to_make_room;
            table_->release(*made_room_by_closing);
        }
        auto connection = std::make_shared<Slot::Connection>(address, now);
        table_->holding.push_back(connection);
        // Looked up anew, since the release above may have erased the address's entry.
        if (counted_alone) ++table_->per_address[address];
        slot.emplace(Slot(table_, std::move(connection)));
    }
    // Outside the lock: closing waits for the connection's thread to leave
    // its system call.
    if (made_room_by_closing) made_room_by_closing->closing.cancel();
    return slot;
}

// Closes connections that have held a place for at least the limit without receiving a byte. They
// are gathered first because release erases from the list being walked.
void ConnectionSlots::close_silent(Clock::duration limit, Clock::time_point now) {
    std::vector<std::shared_ptr<Slot::Connection>> silent;
    {
        std::lock_guard lock(table_->mutex);
        for (const auto& connection : table_->holding) {
            if (connection->received == 0 && now - connection->taken >= limit) {
                silent.push_back(connection);
            }
        }
        for (const auto& connection : silent) {
            connection->closed = Closed::silent;
            table_->release(*connection);
        }
    }
    // The vector's references keep the connections alive here, even if their Slots are gone by
    // now.
    for (const auto& connection : silent) connection->closing.cancel();
}

}  // namespace zok
