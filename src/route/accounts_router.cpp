#include "accounts_router.h"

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

Answer AccountsRouter::find(const Identity& identity) const {
    switch (identity.protocol) {
        case Protocol::pop3:
            return accounts_.popServer(identity.name);
        case Protocol::imap:
            return accounts_.imapServer(identity.name);
        case Protocol::smtp:
            switch (identity.kind) {
                case NameKind::sender:
                    return accounts_.smtpServerForSender(identity.name);
                case NameKind::loginLine:
                    return accounts_.smtpServerForLogin(identity.name);
                case NameKind::user:
                    return accounts_.smtpServerForUser(identity.name);
            }
    }
    return std::nullopt;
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
    session_.inetConnect([this, identity, answer = std::move(answer)] {
        whenCurrent([this, identity, answer] {
            const auto found = find(identity);
            if (!found) {
                if (found.unavailable) {
                    tellUnavailable(identity);
                } else {
                    tellUnknown(identity);
                }
                answer(found);
                return;
            }
            // The answer may end the session, or tell the server left behind goodbye.
            const accounts::ServerAddress server = *found;
            answer(found);
            session_.connectServer(server.host, server.port,
                                   server.security == accounts::Security::implicitTls);
        });
    });
}

}  // namespace postwick::route
