#include "server/connection_slots.h"

#include <map>
#include <mutex>
#include <utility>

namespace zok {

namespace {

// Where every tunnelled caller comes from.
constexpr const char* TUNNEL_ADDRESS = "127.0.0.1";

}  // namespace

struct ConnectionSlots::Slot::Counts {
    std::mutex mutex;
    std::size_t total = 0;
    std::map<std::string, std::size_t> per_address;
};

ConnectionSlots::Slot::Slot(std::shared_ptr<Counts> counts, std::string address)
    : counts_(std::move(counts)), address_(std::move(address)) {}

ConnectionSlots::Slot::~Slot() {
    if (!counts_) return;  // moved from
    std::lock_guard lock(counts_->mutex);
    --counts_->total;
    if (address_ != TUNNEL_ADDRESS) {
        const auto it = counts_->per_address.find(address_);
        if (--it->second == 0) counts_->per_address.erase(it);
    }
}

ConnectionSlots::ConnectionSlots(std::size_t max_total, std::size_t max_per_address)
    : max_total_(max_total),
      max_per_address_(max_per_address),
      counts_(std::make_shared<Slot::Counts>()) {}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take(const std::string& address) {
    std::lock_guard lock(counts_->mutex);
    if (counts_->total >= max_total_) return std::nullopt;
    if (address != TUNNEL_ADDRESS) {
        const auto it = counts_->per_address.find(address);
        if (it != counts_->per_address.end() && it->second >= max_per_address_) {
            return std::nullopt;
        }
        ++counts_->per_address[address];
    }
    ++counts_->total;
    return Slot(counts_, address);
}

}  // namespace zok
