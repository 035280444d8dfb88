// The router over the accounts file: each lookup waits until the directory is current.
#pragma once

#include <string>

#include "accounts/account_directory.h"
#include "route/router.h"
#include "session/session.h"

namespace postwick::route {

class AccountsRouter final : public Router {
  public:
    AccountsRouter(session::Session& session, const accounts::AccountDirectory& accounts)
        : session_(session), accounts_(accounts) {}

    void lookUp(const Identity& identity, AnswerHandler answer) override;
    void identify(const Identity& identity, AnswerHandler answer) override;
    void connect(const Identity& identity, AnswerHandler answer) override;

  private:
    // Runs `then` once a lookup would answer from what the directory holds.
    void whenCurrent(std::function<void()> then);
    Answer find(const Identity& identity) const;
    void tellUnknown(const Identity& identity);
    // A login that cannot be routed for now: counted as a temporary failure.
    void tellUnavailable(const Identity& identity);

    session::Session& session_;
    const accounts::AccountDirectory& accounts_;
};

// The name as the log shows it: a login line decoded, never the Base64 itself.
std::string shownName(const Identity& identity);

}  // namespace postwick::route
