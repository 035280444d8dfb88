// How a login ended, told once a session: counted, and for a refusal one line at the
// default log level that fail2ban reads:
//   login refused for ACCOUNT from ADDRESS (PROTOCOL: the server's reply, cut)
// Whatever routes the logins calls this one function where their outcome is known.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "registry.h"

namespace postwick::metrics {

struct LoginOutcome {
    std::string_view protocol;  // "POP3", "SMTP", "IMAP"
    std::string_view account;   // as the client wrote it
    std::string_view client;    // its address, as a PROXY header named it where one did
    LoginResult result = LoginResult::routed;
    std::string_view serverReply;  // the server's answer to the login; ours for an unknown account
};

// The line for a refused login, or empty for any other outcome. Peer text is escaped,
// blanks of the account too, so that no name can move the address fail2ban reads.
std::string refusedLoginLine(const LoginOutcome& outcome);

// Counts the outcome and hands the line, if there is one, to `log`.
void reportLogin(const LoginOutcome& outcome, const std::function<void(std::string_view)>& log);

}  // namespace postwick::metrics
