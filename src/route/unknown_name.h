// A name the accounts file does not hold, for the log. A user's typo is worth seeing; a
// password is not, and some exchanges show where a client put its password.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "session/session.h"

namespace postwick::route {

// Tells the pair of `name`, unknown. When it came with `password` in one exchange (SASL
// PLAIN, POP3's AUTH LOGIN, IMAP's LOGIN) and the exchange shows the password in the
// name's place, only that an unknown name came: the password's own place is empty (the
// fields moved up one, `name NUL password NUL`), or it holds a name the accounts file
// knows (the two swapped).
void tellUnknownName(session::Session& pair, std::string_view name,
                     std::optional<std::string_view> password,
                     const std::function<bool(std::string_view)>& isAccount);

}  // namespace postwick::route
