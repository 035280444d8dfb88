// Where an identified client's session goes: identify, dial, look up again, connect.
// Every answer may come later (a source that is not in memory, a changed accounts file
// read off the thread), always on the session's own thread, never after it has ended.
#pragma once

#include <functional>

#include "accounts/account_directory.h"
#include "route/identity.h"

namespace postwick::route {

// A route (the account's server) or, with none, the reason: unknown, or `unavailable`.
using Answer = accounts::ServerLookup;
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
    // server is started right after it.
    virtual void connect(const Identity& identity, AnswerHandler answer) = 0;
};

}  // namespace postwick::route
