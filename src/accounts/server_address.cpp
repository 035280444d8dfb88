#include "server_address.h"

#include <algorithm>

namespace postwick::accounts {

namespace {

// A decimal number from 1 to 65535, digits only.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<ServerAddress> withPort(std::string_view host, std::string_view portText) {
    if (host.empty()) return std::nullopt;
    const auto port = parsePort(portText);
    if (!port) return std::nullopt;
    return ServerAddress{std::string(host), *port};
}

}  // namespace

std::optional<ServerAddress> parseServerField(std::string_view field, std::uint16_t defaultPort) {
    if (field.empty()) return std::nullopt;
    if (field.front() == '[') {
        const auto close = field.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto host = field.substr(1, close - 1);
        const auto rest = field.substr(close + 1);
        if (rest.empty()) {
            if (host.empty()) return std::nullopt;
            return ServerAddress{std::string(host), defaultPort};
        }
        if (rest.front() != ':') return std::nullopt;
        return withPort(host, rest.substr(1));
    }
    const auto colons = std::count(field.begin(), field.end(), ':');
    if (colons == 0) return ServerAddress{std::string(field), defaultPort};
    if (colons >= 2) return ServerAddress{std::string(field), defaultPort};  // bare IPv6
    const auto colon = field.find(':');
    return withPort(field.substr(0, colon), field.substr(colon + 1));
}

}  // namespace postwick::accounts
