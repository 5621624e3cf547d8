#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace zok {

// Counts the connections being served, overall and per caller address, and
// refuses one beyond either cap. Callers from 127.0.0.1 count only overall:
// every caller that comes through the tunnel has that address.
class ConnectionSlots {
  public:
    // A connection's place while it is served; given back when it goes.
    class Slot {
      public:
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

      private:
        friend class ConnectionSlots;
        struct Counts;
        Slot(std::shared_ptr<Counts> counts, std::string address);

        // Shared, so a slot may outlive the ConnectionSlots it came from.
        std::shared_ptr<Counts> counts_;
        std::string address_;
    };

    ConnectionSlots(std::size_t max_total, std::size_t max_per_address);

    // A slot for a connection from the address, or nothing when a cap is
    // reached. Any thread.
    std::optional<Slot> take(const std::string& address);

  private:
    const std::size_t max_total_;
    const std::size_t max_per_address_;
    std::shared_ptr<Slot::Counts> counts_;
};

}  // namespace zok
