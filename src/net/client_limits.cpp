#include "client_limits.h"

#include <algorithm>

namespace postwick::net {

asio::ip::address ClientLimits::clientKey(const asio::ip::address& address) const {
    if (!address.is_v6()) return address;
    const auto v6 = address.to_v6();
    // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they are one address.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    const unsigned prefix = std::min(ipv6Prefix_, 128u);
    for (unsigned bit = 0; bit < 128; bit += 8) {
        if (bit + 8 <= prefix) continue;
        const unsigned kept = prefix > bit ? prefix - bit : 0;
        bytes[bit / 8] &= static_cast<unsigned char>(0xff00u >> kept);
    }
    // The scope stays: the link-local networks of two links are two networks.
    return asio::ip::address_v6(bytes, v6.scope_id());
}

std::optional<ClientLimits::Ticket> ClientLimits::admit(const asio::ip::address& client) {
    const auto address = clientKey(client);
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
    const auto found = state_->byAddress.find(clientKey(client));
    return found == state_->byAddress.end() ? 0 : found->second.all;
}

std::size_t ClientLimits::unidentified(const asio::ip::address& client) const {
    const std::lock_guard lock(state_->mutex);
    const auto found = state_->byAddress.find(clientKey(client));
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
