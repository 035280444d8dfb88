#include "client_limits.h"

namespace postwick::net {
namespace {

// A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they are one address.
asio::ip::address canonical(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

std::optional<ClientLimits::Ticket> ClientLimits::admit(const asio::ip::address& client) {
    const auto address = canonical(client);
    const std::lock_guard lock(state_->mutex);
    auto& counts = state_->byAddress[address];
    if (counts.all >= state_->maxPerAddress || counts.unidentified >= state_->maxUnidentified) {
        if (counts.all == 0) state_->byAddress.erase(address);
        return std::nullopt;
    }
    ++counts.all;
    ++counts.unidentified;
    return Ticket(state_, address);
}

std::size_t ClientLimits::connections(const asio::ip::address& client) const {
    const std::lock_guard lock(state_->mutex);
    const auto found = state_->byAddress.find(canonical(client));
    return found == state_->byAddress.end() ? 0 : found->second.all;
}

std::size_t ClientLimits::unidentified(const asio::ip::address& client) const {
    const std::lock_guard lock(state_->mutex);
    const auto found = state_->byAddress.find(canonical(client));
    return found == state_->byAddress.end() ? 0 : found->second.unidentified;
}

ClientLimits::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), address_(other.address_), identified_(other.identified_) {}

void ClientLimits::Ticket::identified() {
    if (!state_ || identified_) return;
    identified_ = true;
    const std::lock_guard lock(state_->mutex);
    --state_->byAddress[address_].unidentified;
}

ClientLimits::Ticket::~Ticket() {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    const auto found = state_->byAddress.find(address_);
    if (found == state_->byAddress.end()) return;
    if (!identified_) --found->second.unidentified;
    if (--found->second.all == 0) state_->byAddress.erase(found);
}

}  // namespace postwick::net
