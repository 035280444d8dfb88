// Where an identified client's session goes: identify, dial, look up again, connect.
// Every answer may come later (a source that is not in memory, a changed accounts file
// read off the thread), always on the session's own thread, never after it has ended.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "accounts/account_directory.h"
#include "route/identity.h"

namespace postwick::route {

// A route (the account's server) or, with none, the reason: unknown, or `unavailable`.
struct Answer : accounts::ServerLookup {
    using accounts::ServerLookup::ServerLookup;
    Answer(accounts::ServerLookup lookup)  // NOLINT: a lookup is an answer as it stands
        : accounts::ServerLookup(std::move(lookup)) {}

    // With a route: the login towards the server is Postwick's own (held_logins.h), so the
    // client's password is a local one, for connect() and never for the server.
    bool heldLogin = false;
    // connect() of a held login: what the server is logged in to with.
    std::string accessToken;
    // No route for a held login: the local password is wrong, or no token can be had just
    // now (then `unavailable` too).
    bool wrongPassword = false;
    bool noToken = false;
};
using AnswerHandler = std::function<void(const Answer&)>;

class Router {
  public:
    virtual ~Router() = default;

    // Whether the name is an account's, and its server, telling nobody.
    virtual void lookUp(const Identity& identity, AnswerHandler answer) = 0;
    // As lookUp(), with the session's log told of the account, or of the unknown name.
    virtual void identify(const Identity& identity, AnswerHandler answer) = 0;
    // Brings the outside link up and looks the name up again (the account may have gone
    // meanwhile); with a route, the answer comes first and the connection to the route's
    // server is started right after it. For a held login the identity's password is
    // checked first, and the answer brings the token.
    virtual void connect(const Identity& identity, AnswerHandler answer) = 0;
};

}  // namespace postwick::route
