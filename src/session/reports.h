// What a protocol front tells its session for people to read: the log and standard error.
// Never a password, a token or message text.
#pragma once

#include <string_view>

namespace postwick::session {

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
};

}  // namespace postwick::session
