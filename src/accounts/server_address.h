// Where a real mail server is: what a server field of the accounts file names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postwick::accounts {

struct ServerAddress {
    std::string host;  // name or address, IPv6 without brackets
    std::uint16_t port = 0;

    bool operator==(const ServerAddress&) const = default;
};

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address (two colons or more),
// the port defaultPort where none is named; nullopt for an empty field or host, or a
// port that is not a decimal number from 1 to 65535. The host is taken as it stands.
std::optional<ServerAddress> parseServerField(std::string_view field, std::uint16_t defaultPort);

}  // namespace postwick::accounts
