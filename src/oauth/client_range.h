// The client addresses an account's devices may send from: single addresses and
// prefixes, IPv4 and IPv6. Kept apart from the relay's own access policy so that the
// OAuth2 accounts need nothing of the network code.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace postwick::oauth {

struct ClientRange {
    bool ipv4 = false;  // an IPv4-mapped IPv6 range is kept as IPv4
    std::array<unsigned char, 16> network{};
    unsigned prefixLength = 0;
    std::string text;  // as written

    // `address` as text ("192.0.2.7", "::ffff:192.0.2.7", "2001:db8::1", "[2001:db8::1]");
    // false for anything that is not an address.
    bool contains(std::string_view address) const;
};

// "10.1.0.0/16", "2001:db8::/48" or a single address. Host bits set below the prefix
// are an error, so that a typo neither widens nor narrows what is allowed.
std::optional<ClientRange> parseClientRange(std::string_view text);

}  // namespace postwick::oauth
