// Where a real mail server is: what a server field of the accounts file names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postwick::accounts {

enum class MailProtocol { pop3, smtp, imap };

// How the connection to the server is protected.
enum class Security {
    plain,        // cleartext
    implicitTls,  // TLS from the first byte: pop3s://, smtps://, imaps://
    startTls,     // cleartext greeting, then STLS / STARTTLS: pop3+starttls://, smtp+starttls://,
                  // imap+starttls://
};

struct ServerAddress {
    std::string host;  // name or address, IPv6 without brackets
    std::uint16_t port = 0;
    Security security = Security::plain;

    bool operator==(const ServerAddress&) const = default;
};

struct ServerField {
    std::optional<ServerAddress> address;
    std::string problem;  // why a field that is not empty names no server, for people
};

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address (two colons or more),
// or one of these behind a scheme: pop3s:// (TLS, 995), pop3+starttls:// (110) for POP3,
// smtps:// (TLS, 465), smtp+starttls:// (587) for SMTP, imaps:// (TLS, 993),
// imap+starttls:// (143) for IMAP. Without a port, 110, 25 or 143 for a plain field, the
// scheme's for a URL. Nothing for an empty field or host, a port that is
// not a decimal number from 1 to 65535, or a scheme the protocol does not take. The host
// is taken as it stands.
ServerField readServerField(std::string_view field, MailProtocol protocol);

inline std::optional<ServerAddress> parseServerField(std::string_view field,
                                                     MailProtocol protocol) {
    return readServerField(field, protocol).address;
}

}  // namespace postwick::accounts
