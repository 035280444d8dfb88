// Which client addresses may use the relay.
//
// A gateway's outside address may be public; an open relay on it would serve the whole
// Internet. By default only loopback and the private, link-local and unique-local ranges
// are admitted; more ranges can be allowed.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace postwick::net {

struct AddressRange {
    asio::ip::address network;  // IPv4-mapped IPv6 ranges are kept as IPv4
    unsigned prefixLength = 0;

    bool contains(const asio::ip::address& address) const;
};

// "10.0.0.0/8", "fe80::/10", or a single address (a full-length prefix). Host bits set
// below the prefix are an error, so a typo does not silently widen or narrow a range.
std::optional<AddressRange> parseAddressRange(std::string_view text);

class AccessPolicy {
  public:
    // Loopback, 10/8, 172.16/12, 192.168/16, 169.254/16, fe80::/10, fc00::/7.
    static AccessPolicy privateNetworks();

    void allow(const AddressRange& range) { ranges_.push_back(range); }
    bool admits(const asio::ip::address& address) const;

  private:
    std::vector<AddressRange> ranges_;
};

}  // namespace postwick::net
