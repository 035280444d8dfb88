// Client addresses and ranges of them, as the options and the OAuth2 accounts name them.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace postwick::address {

struct AddressRange {
    asio::ip::address network;  // IPv4-mapped IPv6 ranges are kept as IPv4
    unsigned prefixLength = 0;

    bool contains(const asio::ip::address& address) const;
    // As it would be written: "10.0.0.0/8", or the address alone for a full-length prefix.
    std::string text() const;
};

// "10.0.0.0/8", "fe80::/10", or a single address (a full-length prefix). Host bits set
// below the prefix are an error, so a typo does not silently widen or narrow a range.
std::optional<AddressRange> parseAddressRange(std::string_view text);

// A client's address as the log and the relays write it ("192.0.2.7", "[2001:db8::1]");
// nullopt for anything else, such as a host name or an address with a port.
std::optional<asio::ip::address> parseClientAddress(std::string_view text);

}  // namespace postwick::address
