// What a protocol front tells its session for people to read: the log, standard error, the
// counters. Never a password, a token or message text.
#pragma once

#include <string_view>

namespace postwick::session {

// How a login ended: routed (the server took it), or why not.
enum class LoginResult {
    routed,
    unknownAccount,
    serverRefused,
    serverUnreachable,
    temporaryFailure
};

class Reports {
  public:
    virtual ~Reports() = default;

    // Something the user must hear of (standard error): a server that does not offer what
    // its account asks for, say.
    virtual void reportProblem(std::string_view text) = 0;

    // The account the client named (a user name or a sender address) and the command or
    // SASL mechanism that named it, for the log.
    virtual void identified(std::string_view account, std::string_view mechanism = {}) = 0;
    // A name the client gave that the accounts file does not hold, for the log.
    virtual void unknownAccount(std::string_view /*account*/) {}
    // As unknownAccount(), for a name that came where its exchange puts the password: the
    // log tells that one came, never what it was.
    virtual void unknownAccountWithheld() {}
    // How the login ended, once it is known: looked up, and then the server's answer to it
    // (`serverReply`, its first line; ours for an unknown account). Once a login; counted,
    // and a refusal written for fail2ban.
    virtual void loginOutcome(LoginResult /*result*/, std::string_view /*account*/,
                              std::string_view /*serverReply*/) {}
};

}  // namespace postwick::session
