// oauth.txt, beside the accounts file: which accounts log in to their servers with
// OAuth2 tokens that Postwick holds. One account a line, its fields separated by tabs:
// account (its user name in the accounts file), provider ("microsoft", "google" or
// "issuer"), client id, and optionally client secret, issuer address and scope. A line
// that starts with '#' and the empty line are notes. The accounts file itself stays as
// it is.
//
// An account that serves devices (copiers, scanners, alarm panels that send by SMTP
// without logging in) has, besides, a line "account<TAB>devices<TAB>addresses": the
// client addresses they may send from, single addresses or prefixes (192.0.2.7,
// 10.1.0.0/16, 2001:db8:5::/48), separated by blanks or commas. Several such lines add
// up. Its token store is then sealed by the machine key, not by a local password.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/address_range.h"

namespace postwick::oauth {

struct OAuthAccount {
    std::string account;
    std::string provider;
    std::string clientId;
    std::string clientSecret;  // empty: a public client
    std::string issuer;        // the "issuer" provider's address
    std::string scope;         // empty: the provider's mail scopes
    std::size_t line = 0;
    std::vector<address::AddressRange> devices;  // empty: no device may send without logging in

    bool servesDevices() const { return !devices.empty(); }
    // Whether a device at `clientAddress` (as text, IPv4-mapped IPv6 taken for IPv4) may
    // send as this account without logging in.
    bool allowsDevice(std::string_view clientAddress) const;
};

struct OAuthAccounts {
    bool present = false;  // false: no such file, so no OAuth2 account
    std::vector<OAuthAccount> accounts;
    std::vector<std::string> problems;  // "FILE:LINE: what is wrong"

    const OAuthAccount* find(std::string_view account) const;
};

// The file that goes with an accounts file.
std::filesystem::path oauthAccountsFileBeside(const std::filesystem::path& accountsFile);

// One line; nullopt with `problem` set when it cannot be used, and for a note (then
// `problem` stays empty).
std::optional<OAuthAccount> parseOAuthLine(std::string_view line, std::string& problem);

// The addresses of a devices line's third field; nullopt with `problem` set when one of
// them is not an address or prefix, or none is there.
std::optional<std::vector<address::AddressRange>> parseDeviceAddresses(std::string_view field,
                                                             std::string& problem);

// The whole file. A line with a problem is left out and named.
OAuthAccounts readOAuthAccounts(const std::filesystem::path& file);

}  // namespace postwick::oauth
