// The message of SASL PLAIN (RFC 4616), as POP3, SMTP and IMAP clients send it in Base64:
// authzid NUL authcid NUL passwd.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postwick::relay {

struct PlainMessage {
    std::string identity;  // the authentication identity (authcid), perhaps empty
    std::string password;
};

// nullopt for anything but Base64 of exactly three fields.
std::optional<PlainMessage> decodePlain(std::string_view base64);

}  // namespace postwick::relay
