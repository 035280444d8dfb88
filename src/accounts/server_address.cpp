#include "server_address.h"

#include <algorithm>

#include "ascii_case.h"

namespace postwick::accounts {

namespace {

struct Scheme {
    std::string_view name;
    MailProtocol protocol;
    Security security;
    std::uint16_t port;
};

constexpr Scheme schemes[] = {
    {"pop3", MailProtocol::pop3, Security::plain, 110},
    {"pop3s", MailProtocol::pop3, Security::implicitTls, 995},
    {"pop3+starttls", MailProtocol::pop3, Security::startTls, 110},
    {"smtp", MailProtocol::smtp, Security::plain, 25},
    {"smtps", MailProtocol::smtp, Security::implicitTls, 465},
    {"smtp+starttls", MailProtocol::smtp, Security::startTls, 587},
    {"imap", MailProtocol::imap, Security::plain, 143},
    {"imaps", MailProtocol::imap, Security::implicitTls, 993},
    {"imap+starttls", MailProtocol::imap, Security::startTls, 143},
};

std::uint16_t plainPort(MailProtocol protocol) {
    switch (protocol) {
        case MailProtocol::pop3:
            return 110;
        case MailProtocol::smtp:
            return 25;
        case MailProtocol::imap:
            return 143;
    }
    return 0;
}

std::string_view schemesOf(MailProtocol protocol) {
    switch (protocol) {
        case MailProtocol::pop3:
            return "POP3 does not take (pop3s:// or pop3+starttls://)";
        case MailProtocol::smtp:
            return "SMTP does not take (smtps:// or smtp+starttls://)";
        case MailProtocol::imap:
            return "IMAP does not take (imaps:// or imap+starttls://)";
    }
    return {};
}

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

// host[:port] with brackets around an IPv6 address that has a port.
std::optional<ServerAddress> parseHostAndPort(std::string_view field, std::uint16_t defaultPort) {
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

std::string quoted(std::string_view field) {
    return "'" + std::string(field) + "'";
}

}  // namespace

ServerField readServerField(std::string_view field, MailProtocol protocol) {
    if (field.empty()) return {};
    const auto separator = field.find("://");
    if (separator == std::string_view::npos) {
        auto address = parseHostAndPort(field, plainPort(protocol));
        if (address) return {std::move(address), {}};
        return {std::nullopt, "the server field " + quoted(field) + " names no host and port"};
    }

    const std::string scheme = asciiLowercased(field.substr(0, separator));
    auto authority = field.substr(separator + 3);
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    for (const auto& known : schemes) {
        if (known.name != scheme || known.protocol != protocol) continue;
        auto address = authority.find('/') == std::string_view::npos
                           ? parseHostAndPort(authority, known.port)
                           : std::nullopt;
        if (!address)
            return {std::nullopt, "the server field " + quoted(field) + " names no host and port"};
        address->security = known.security;
        return {std::move(address), {}};
    }
    return {std::nullopt, "the server field " + quoted(field) + " has a scheme that " +
                              std::string(schemesOf(protocol))};
}

}  // namespace postwick::accounts
