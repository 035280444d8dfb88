// The router over the accounts file: each lookup waits until the directory is current.
#pragma once

#include <string>

#include "accounts/account_directory.h"
#include "route/held_logins.h"
#include "route/router.h"
#include "session/session.h"

namespace postwick::route {

class AccountsRouter final : public Router {
  public:
    // `held`: the accounts whose server login is Postwick's own; none without it.
    AccountsRouter(session::Session& session, const accounts::AccountDirectory& accounts,
                   HeldLogins* held = nullptr)
        : session_(session), accounts_(accounts), held_(held) {}

    void lookUp(const Identity& identity, AnswerHandler answer) override;
    void identify(const Identity& identity, AnswerHandler answer) override;
    void connect(const Identity& identity, AnswerHandler answer) override;

  private:
    // Runs `then` once a lookup would answer from what the directory holds.
    void whenCurrent(std::function<void()> then);
    Answer find(const Identity& identity) const;
    // The link, the lookup again, then (for a held login, with its token) the answer and
    // the connection.
    void dialAndConnect(const Identity& identity, AnswerHandler answer);
    void connectTo(const Answer& found, const AnswerHandler& answer);
    // Asks the held logins off the loop; a wrong password or no token is the answer, a
    // token goes on to `then`, each on the session's own thread.
    using HeldAsk = std::function<void(std::function<void(HeldToken)>)>;
    void askHeld(const std::string& account, const HeldAsk& ask, AnswerHandler answer,
                 std::function<void(HeldToken)> then);
    void tellUnknown(const Identity& identity);
    // A login that cannot be routed for now: counted as a temporary failure.
    void tellUnavailable(const Identity& identity);

    session::Session& session_;
    const accounts::AccountDirectory& accounts_;
    HeldLogins* held_;
};

// The name as the log shows it: a login line decoded, never the Base64 itself.
std::string shownName(const Identity& identity);

}  // namespace postwick::route
