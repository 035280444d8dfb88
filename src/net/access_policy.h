// Which client addresses may use the relay.
//
// A gateway's outside address may be public; an open relay on it would serve the whole
// Internet. By default only loopback and the private, link-local and unique-local ranges
// are admitted; more ranges can be allowed.
#pragma once

#include <asio/ip/address.hpp>
#include <vector>

#include "address/address_range.h"

namespace postwick::net {

using address::AddressRange;
using address::parseAddressRange;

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
