// Who a client says it is, as the router needs it.
#pragma once

#include <optional>
#include <string>

namespace postwick::route {

enum class Protocol { pop3, smtp, imap };

// What the name is, which decides how the accounts are searched for it.
enum class NameKind {
    user,       // a user name (USER, LOGIN, the identity of SASL PLAIN)
    sender,     // an SMTP MAIL FROM address, brackets removed
    loginLine,  // SMTP AUTH LOGIN's user-name line as the client sent it (Base64)
};

struct Identity {
    Protocol protocol = Protocol::pop3;
    NameKind kind = NameKind::user;
    std::string name;
    // The SASL mechanism or the command that named it ("USER", "PLAIN", "MAIL"); no
    // source routes by it yet.
    std::string mechanism;
    // The password that came with the name in one exchange: only so that an unknown name
    // that may be a password is never written to the log.
    std::optional<std::string> password;
};

}  // namespace postwick::route
