#include "accounts_router.h"

#include <memory>
#include <utility>

#include "accounts/base64.h"
#include "route/unknown_name.h"

namespace postwick::route {
namespace {

// A line without its one line end, and without blanks around what is left.
std::string_view trimmedLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string shownName(const Identity& identity) {
    if (identity.kind != NameKind::loginLine) return identity.name;
    const auto name = accounts::base64Decode(trimmedLine(identity.name));
    return name ? *name : "with an undecodable login";
}

void AccountsRouter::whenCurrent(std::function<void()> then) {
    // The directory calls back on a thread of its own choosing; the session brings the
    // call back to its own, and drops it once it has ended.
    auto later = session_.onOwnThread([this, then] {
        session_.holdClient(false);
        then();
    });
    if (accounts_.whenCurrent(std::move(later), then)) return;
    // Until then the client is not read on: what it sends next, its end included, comes
    // after the answer, as it would have had the lookup answered at once.
    session_.holdClient(true);
}

namespace {

Answer lookUpIn(const accounts::AccountDirectory& accounts, const Identity& identity) {
    switch (identity.protocol) {
        case Protocol::pop3:
            return accounts.popServer(identity.name);
        case Protocol::imap:
            return accounts.imapServer(identity.name);
        case Protocol::smtp:
            switch (identity.kind) {
                case NameKind::sender:
                    return accounts.smtpServerForSender(identity.name);
                case NameKind::loginLine:
                    return accounts.smtpServerForLogin(identity.name);
                case NameKind::user:
                    return accounts.smtpServerForUser(identity.name);
            }
    }
    return std::nullopt;
}

}  // namespace

Answer AccountsRouter::find(const Identity& identity) const {
    Answer found = lookUpIn(accounts_, identity);
    if (!found || !held_) return found;
    if (identity.kind != NameKind::sender) {
        found.heldLogin = held_->holds(shownName(identity));
        return found;
    }
    if (!held_->holds(found.account)) return found;
    // The server takes the account's token alone, and only its devices send with it:
    // from anywhere else the sender is as unknown as one without an account.
    if (!held_->servesDevice(found.account, session_.clientAddressText())) return std::nullopt;
    found.heldLogin = true;
    return found;
}

void AccountsRouter::tellUnknown(const Identity& identity) {
    tellUnknownName(
        session_, shownName(identity), identity.password, [this, &identity](std::string_view name) {
            Identity other{identity.protocol, NameKind::user, std::string(name), {}, {}};
            return static_cast<bool>(find(other));
        });
}

void AccountsRouter::tellUnavailable(const Identity& identity) {
    session_.loginOutcome(session::LoginResult::temporaryFailure, shownName(identity),
                          "the accounts file could not be read");
}

void AccountsRouter::lookUp(const Identity& identity, AnswerHandler answer) {
    whenCurrent([this, identity, answer = std::move(answer)] { answer(find(identity)); });
}

void AccountsRouter::identify(const Identity& identity, AnswerHandler answer) {
    whenCurrent([this, identity, answer = std::move(answer)] {
        const auto found = find(identity);
        if (found) {
            session_.identified(shownName(identity), identity.mechanism);
        } else if (!found.unavailable) {
            tellUnknown(identity);
        } else {
            tellUnavailable(identity);
        }
        answer(found);
    });
}

void AccountsRouter::connect(const Identity& identity, AnswerHandler answer) {
    if (!held_ || !identity.password) {
        dialAndConnect(identity, std::move(answer));
        return;
    }
    // A held login's password is checked before the link is brought up for it: a wrong
    // one dials nothing and leaves the session as it was.
    whenCurrent([this, identity, answer = std::move(answer)] {
        if (!find(identity).heldLogin) {
            dialAndConnect(identity, answer);
            return;
        }
        askHeld(
            shownName(identity),
            [this, identity](auto done) {
                held_->checkPassword(shownName(identity), *identity.password, std::move(done));
            },
            answer, [this, identity, answer](HeldToken) { dialAndConnect(identity, answer); });
    });
}

void AccountsRouter::dialAndConnect(const Identity& identity, AnswerHandler answer) {
    session_.inetConnect([this, identity, answer = std::move(answer)] {
        whenCurrent([this, identity, answer] {
            auto found = find(identity);
            if (!found) {
                if (found.unavailable) {
                    tellUnavailable(identity);
                } else {
                    tellUnknown(identity);
                }
                answer(found);
                return;
            }
            // Without a password the client logs in with its own token: the server's to check.
            // A device's sender has no login of its own: its account's token goes.
            const bool device = identity.kind == NameKind::sender;
            if (found.heldLogin && (identity.password || device)) {
                const std::string account = device ? found.account : shownName(identity);
                askHeld(
                    account,
                    [this, account, device, identity](auto done) {
                        if (device) {
                            held_->deviceToken(account, std::move(done));
                        } else {
                            held_->accessToken(account, *identity.password, std::move(done));
                        }
                    },
                    answer,
                    [this, found, answer](HeldToken token) mutable {
                        found.accessToken = std::move(token.accessToken);
                        connectTo(found, answer);
                    });
                return;
            }
            connectTo(found, answer);
        });
    });
}

void AccountsRouter::connectTo(const Answer& found, const AnswerHandler& answer) {
    // The answer may end the session, or tell the server left behind goodbye.
    const accounts::ServerAddress server = *found;
    answer(found);
    session_.connectServer(server.host, server.port,
                           server.security == accounts::Security::implicitTls);
}

void AccountsRouter::askHeld(const std::string& account, const HeldAsk& ask, AnswerHandler answer,
                             std::function<void(HeldToken)> then) {
    // The answer comes on another thread; the session takes it on its own, and not at all
    // once it has ended.
    auto result = std::make_shared<HeldToken>();
    auto onOwnThread = session_.onOwnThread([this, account, answer, then, result] {
        if (result->outcome == HeldToken::Outcome::wrongPassword) {
            session_.loginOutcome(session::LoginResult::serverRefused, account,
                                  "wrong local password");
            Answer refused;
            refused.wrongPassword = true;
            answer(refused);
            return;
        }
        if (result->outcome != HeldToken::Outcome::token) {
            // The user hears of it from the held logins, once each time it changes.
            session_.loginOutcome(session::LoginResult::temporaryFailure, account, result->problem);
            Answer none = Answer::unavailableNow();
            none.noToken = true;
            answer(none);
            return;
        }
        then(std::move(*result));
    });
    ask([result, onOwnThread = std::move(onOwnThread)](HeldToken token) {
        *result = std::move(token);
        onOwnThread();
    });
}

}  // namespace postwick::route
