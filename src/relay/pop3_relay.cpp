#include "pop3_relay.h"

#include <cstddef>
#include <utility>

#include "accounts/base64.h"
#include "relay/client_tls_offer.h"
#include "route/accounts_router.h"

namespace postwick::relay {
namespace {

// Commands may be 255 octets (RFC 2449); the slack covers clients that pad. AUTH lines
// and the answers to its prompts may carry a bearer token: maxSaslLine.
constexpr std::size_t maxCommandLine = 512;
// What a server must take as one command line (RFC 5034): a longer initial response
// follows the server's prompt instead.
constexpr std::size_t serverCommandLine = 255;
// A greeting is one short line; the bound only stops a server that never ends it.
constexpr std::size_t maxGreetingLine = 4096;

constexpr std::string_view greeting = "+OK 250\r\n";
// No PIPELINING: it cannot be promised before the server is known. SASL can: a server
// without it gets USER and PASS. STLS is ours to offer, towards this client.
constexpr std::string_view capabilitiesHead = "+OK capability list follows\r\n";
constexpr std::string_view capabilitiesKept = "UIDL\r\nTOP\r\n";
constexpr std::string_view capabilityStls = "STLS\r\n";
constexpr std::string_view capabilitiesEnd = ".\r\n";
constexpr std::string_view beginTls = "+OK begin TLS\r\n";
constexpr std::string_view tlsActive = "-ERR TLS already active\r\n";
constexpr std::string_view tlsNotOffered = "-ERR TLS not available\r\n";
constexpr std::string_view tlsFirst = "-ERR [AUTH] TLS required first\r\n";
constexpr std::string_view unknownMechanism = "-ERR unrecognized authentication type\r\n";
constexpr std::string_view badResponse = "-ERR invalid authentication response\r\n";
constexpr std::string_view authCancelled = "-ERR authentication cancelled\r\n";
constexpr std::string_view goodbye = "+OK bye\r\n";
constexpr std::string_view userFirst = "-ERR send USER first\r\n";
constexpr std::string_view nameMissing = "-ERR user name missing\r\n";
constexpr std::string_view lineTooLong = "-ERR line too long\r\n";
constexpr std::string_view unknownUser = "-ERR unknown user\r\n";
constexpr std::string_view noUserNamed = "-ERR [AUTH] No user named\r\n";
constexpr std::string_view accountsUnavailable =
    "-ERR [SYS/TEMP] the accounts cannot be read just now, try again later\r\n";
constexpr std::string_view serverUnavailable = "-ERR mail server not available\r\n";
constexpr std::string_view tlsUnavailable = "-ERR no secure connection to the mail server\r\n";
constexpr std::string_view passWanted = "+OK send PASS\r\n";
constexpr std::string_view authFailed = "-ERR [AUTH] Authentication failed\r\n";
constexpr std::string_view noTokenNow =
    "-ERR [SYS/TEMP] The mail server cannot be logged in to just now, try again later\r\n";
constexpr std::string_view stlsCommand = "STLS\r\n";
constexpr std::string_view capaCommand = "CAPA\r\n";

constexpr std::string_view userKeyword = "USER";
constexpr std::string_view positive = "+OK";
constexpr std::string_view negative = "-ERR";
constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view continuation = "+ ";

// POP3 clients have always been allowed most (RFC 5034): "*" and "=" anywhere, and the
// password of LOGIN is asked here, for a server that may only take USER and PASS.
constexpr SaslRules saslRules{.cancelInitial = true,
                              .emptyMarkerInAnswers = true,
                              .plainNeedsIdentity = true,
                              .loginAsksPassword = true,
                              .decodeLoginName = true};

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Pop3Relay::Pop3Relay(session::Session& pair, const accounts::AccountDirectory& accounts,
                     route::HeldLogins* held)
    : pair_(pair),
      router_(std::make_unique<route::AccountsRouter>(pair, accounts, held)),
      commands_(std::in_place, maxSaslLine),
      held_(pair) {}

void Pop3Relay::clientAccepted() {
    pair_.sendToClient(greeting);
}

void Pop3Relay::clientData(std::string_view block) {
    switch (client_) {
        case ClientSide::piping:
            answers_.fromClient(block);
            pair_.sendToServer(block);
            pair_.rearmIdle();
            return;
        case ClientSide::holding:
            held_.add(block);
            pair_.rearmIdle();
            return;
        case ClientSide::commands:
        case ClientSide::saslPrompt:
            commands_->append(block);
            readCommands();
            return;
        case ClientSide::securing:
        case ClientSide::closed:
            return;
    }
}

void Pop3Relay::clientClosed() {
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void Pop3Relay::readCommands() {
    while (client_ == ClientSide::commands || client_ == ClientSide::saslPrompt) {
        const auto line = commands_->nextLine();
        const std::string_view begun = line ? std::string_view(*line) : commands_->pending();
        // Only AUTH and the answers to its prompts may run long.
        const bool mayRunLong =
            client_ == ClientSide::saslPrompt || startsWithNoCase(begun, "AUTH ");
        if (!mayRunLong && begun.size() > (line ? maxCommandLine : maxCommandLine - 1)) {
            finish(lineTooLong);
            return;
        }
        if (!line) {
            if (commands_->overlong()) finish(lineTooLong);
            return;
        }
        if (client_ == ClientSide::commands) {
            command(withoutLineEnd(*line));
        } else {
            saslStep(sasl_->answer(trimBlanks(withoutLineEnd(*line))));
        }
    }
}

void Pop3Relay::command(std::string_view line) {
    const std::string_view keyword = line.substr(0, line.find(' '));
    if (!mayLogIn(pair_) && (equalsNoCase(keyword, userKeyword) || equalsNoCase(keyword, "PASS") ||
                             equalsNoCase(keyword, "APOP") || equalsNoCase(keyword, "AUTH"))) {
        pair_.sendToClient(tlsFirst);
    } else if (equalsNoCase(keyword, "STLS")) {
        startTls();
    } else if (equalsNoCase(keyword, userKeyword)) {
        // The name is everything after the one blank, blanks of its own included.
        if (keyword.size() == line.size()) {
            pair_.sendToClient(nameMissing);
        } else {
            identify(line.substr(keyword.size() + 1));
        }
    } else if (passAwaited_ && equalsNoCase(keyword, "PASS")) {
        passAwaited_ = false;
        connectHeld(userName_,
                    std::string(keyword.size() == line.size() ? std::string_view()
                                                              : line.substr(keyword.size() + 1)),
                    userKeyword);
    } else if (equalsNoCase(keyword, "AUTH")) {
        passAwaited_ = false;
        auth(keyword.size() == line.size() ? std::string_view() : line.substr(keyword.size() + 1));
    } else if (equalsNoCase(keyword, "CAPA")) {
        pair_.sendToClient(capabilities());
    } else if (equalsNoCase(keyword, "QUIT")) {
        finish(goodbye);
    } else {
        pair_.sendToClient(userFirst);
    }
}

std::string Pop3Relay::capabilities() const {
    std::string list(capabilitiesHead);
    if (mayLogIn(pair_)) {
        list.append("USER\r\nSASL");
        for (const auto name : saslMechanismNames) list.append(" ").append(name);
        list.append(lineEnd);
    }
    list.append(capabilitiesKept);
    if (showsTlsOffer(pair_)) list.append(capabilityStls);
    list.append(capabilitiesEnd);
    return list;
}

void Pop3Relay::startTls() {
    switch (offerClientTls(pair_)) {
        case TlsOffer::alreadyActive:
            pair_.sendToClient(tlsActive);
            return;
        case TlsOffer::notOffered:
            pair_.sendToClient(tlsNotOffered);
            return;
        case TlsOffer::begin:
            pair_.sendToClient(beginTls);
            client_ = ClientSide::securing;
            beginClientTls(pair_, *commands_);
            return;
    }
}

void Pop3Relay::clientSecured() {
    if (client_ != ClientSide::securing) return;
    client_ = ClientSide::commands;
    commands_.emplace(maxSaslLine);
    sasl_.reset();
}

void Pop3Relay::auth(std::string_view argument) {
    argument = trimBlanks(argument);
    if (argument.empty()) {
        std::string list("+OK\r\n");
        for (const auto name : saslMechanismNames) list.append(name).append(lineEnd);
        pair_.sendToClient(list.append(".\r\n"));
        return;
    }
    const auto blank = argument.find(' ');
    const auto mechanism = saslMechanism(argument.substr(0, blank));
    if (!mechanism) {
        pair_.sendToClient(unknownMechanism);
        return;
    }
    const auto initial =
        blank == std::string_view::npos ? std::string_view() : trimBlanks(argument.substr(blank));
    sasl_.emplace(*mechanism, saslRules);
    saslStep(sasl_->start(initial.empty() ? std::nullopt : std::optional(initial)));
}

void Pop3Relay::saslStep(SaslDialogue::Step step) {
    client_ = ClientSide::commands;
    switch (step) {
        case SaslDialogue::Step::prompt:
            client_ = ClientSide::saslPrompt;
            pair_.sendToClient(std::string(continuation) + std::string(sasl_->challenge()) +
                               std::string(lineEnd));
            return;
        case SaslDialogue::Step::cancelled:
            sasl_.reset();
            pair_.sendToClient(authCancelled);
            return;
        case SaslDialogue::Step::malformed:
            sasl_.reset();
            pair_.sendToClient(badResponse);
            return;
        case SaslDialogue::Step::noUser:
            sasl_.reset();
            pair_.sendToClient(noUserNamed);
            return;
        case SaslDialogue::Step::done: {
            // The user is only looked up with the password in hand: USER and PASS may need it.
            const auto& login = sasl_->login();
            identify(login.identity, login.password);
            return;
        }
    }
}

void Pop3Relay::identify(std::string_view userName, std::optional<std::string_view> password) {
    route::Identity identity{route::Protocol::pop3, route::NameKind::user, std::string(userName),
                             !sasl_ ? "USER" : std::string(saslMechanismName(sasl_->mechanism())),
                             password ? std::optional<std::string>(*password) : std::nullopt};
    client_ = ClientSide::holding;
    passAwaited_ = false;
    // Commands pipelined behind USER belong to the server, after the replayed line.
    held_.add(commands_->takeRest());
    identifying_ = true;
    router_->identify(identity, [this, identity](const route::Answer& server) {
        if (!server) {
            finish(server.unavailable ? accountsUnavailable : unknownUser);
            return;
        }
        userName_ = identity.name;
        // A token of the client's own is the server's to check, held login or not.
        if (server.heldLogin && !(sasl_ && carriesToken(sasl_->mechanism()))) {
            if (identity.password) {
                connectHeld(identity.name, *identity.password, identity.mechanism);
                return;
            }
            // USER: the password that follows is checked here, never sent on.
            passAwaited_ = true;
            client_ = ClientSide::commands;
            pair_.sendToClient(passWanted);
            commands_->append(held_.take());
            if (!identifying_) readCommands();
            return;
        }
        commands_.reset();
        server_ = ServerSide::dialling;
        // Looked up again once the link is up: an account removed during the dial is gone.
        route::Identity again = identity;
        again.password.reset();
        router_->connect(again, [this](const route::Answer& found) { linkUp(found); });
    });
    identifying_ = false;
}

void Pop3Relay::connectHeld(const std::string& userName, const std::string& password,
                            std::string_view mechanism) {
    heldLogin_ = true;
    client_ = ClientSide::holding;
    held_.add(commands_->takeRest());
    server_ = ServerSide::dialling;
    router_->connect(
        {route::Protocol::pop3, route::NameKind::user, userName, std::string(mechanism), password},
        [this](const route::Answer& found) { linkUp(found); });
}

void Pop3Relay::linkUp(const route::Answer& server) {
    if (server_ != ServerSide::dialling) return;
    if (server.wrongPassword) {
        // As a server answers a wrong password: the client may try again.
        server_ = ServerSide::none;
        client_ = ClientSide::commands;
        heldLogin_ = false;
        sasl_.reset();
        pair_.sendToClient(authFailed);
        commands_->append(held_.take());
        readCommands();
        return;
    }
    if (server.noToken) {
        finish(noTokenNow);
        return;
    }
    if (!server) {
        finish(server.unavailable ? accountsUnavailable : unknownUser);
        return;
    }
    if (heldLogin_) {
        token_ = server.accessToken;
        commands_.reset();
    }
    server_ = ServerSide::connecting;
    startTls_ = server->security == accounts::Security::startTls;
    serverName_ = server->host + ":" + std::to_string(server->port);
}

void Pop3Relay::serverConnected() {
    if (server_ != ServerSide::connecting) return;
    server_ = ServerSide::greeting;
    greeting_.emplace(maxGreetingLine);
}

void Pop3Relay::serverData(std::string_view block) {
    if (server_ == ServerSide::relaying) {
        answers_.fromServer(block);
        // The first answer after the replayed USER: the server is there.
        if (std::exchange(awaitingUserAnswer_, false)) pair_.relaying();
        pair_.sendToClient(block);
        pair_.rearmIdle();
        if (followingLogin_) followLogin(block);
        return;
    }
    if (!replaying()) return;
    pair_.rearmIdle();
    greeting_->append(block);
    // Lines in order, however the reads cut them: a server may answer STLS at once.
    while (replaying()) {
        const auto line = greeting_->nextLine();
        if (!line) {
            if (greeting_->overlong()) finish(serverUnavailable);
            return;
        }
        serverLine(*line);
    }
}

void Pop3Relay::serverLine(std::string_view line) {
    if (server_ == ServerSide::capa) {
        capaLine(line);
        return;
    }
    if (server_ == ServerSide::tokenStep) {
        tokenLine(line);
        return;
    }
    if (server_ == ServerSide::saslStep || server_ == ServerSide::userStep) {
        const bool goOn = server_ == ServerSide::saslStep ? line.starts_with(continuation)
                                                          : startsWithNoCase(line, positive);
        if (!goOn) {
            // The server's refusal answers the client's AUTH.
            pair_.loginOutcome(session::LoginResult::serverRefused, userName_, line);
            pair_.sendToClient(line);
            finalCommand({});
            return;
        }
        const auto& responses = sasl_->login().responses;
        if (server_ == ServerSide::userStep) {
            finalCommand("PASS " + *sasl_->login().password + std::string(lineEnd));
        } else if (++loginPrompts_ < static_cast<int>(responses.size())) {
            pair_.sendToServer(responses[loginPrompts_ - 1] + std::string(lineEnd));
        } else {
            finalCommand(responses.back() + std::string(lineEnd));
        }
        return;
    }
    if (server_ == ServerSide::stls) {
        if (!startsWithNoCase(line, positive)) {
            pair_.reportProblem("the POP3 server refused STLS, so the login was not sent");
            finish(tlsUnavailable);
            return;
        }
        // Bytes after the answer came in cleartext: never trusted as part of the TLS stream.
        greeting_.reset();
        server_ = ServerSide::securing;
        pair_.secureServer();
        return;
    }
    if (startTls_ && !startsWithNoCase(line, positive)) {
        // Nothing a server says before TLS reaches the client: it cannot be trusted.
        pair_.reportProblem("the POP3 server turned the connection away before STLS");
        finish(tlsUnavailable);
        return;
    }
    if (startsWithNoCase(line, positive)) {
        if (startTls_) {
            server_ = ServerSide::stls;
            pair_.sendToServer(stlsCommand);
            return;
        }
        replay();
    } else if (startsWithNoCase(line, negative)) {
        // The server turns the client away: its own reason answers the client's USER.
        finish(line);
    } else {
        finish(serverUnavailable);
    }
}

bool Pop3Relay::replaying() const {
    return server_ == ServerSide::greeting || server_ == ServerSide::stls ||
           server_ == ServerSide::capa || server_ == ServerSide::saslStep ||
           server_ == ServerSide::userStep || server_ == ServerSide::tokenStep;
}

void Pop3Relay::capaLine(std::string_view line) {
    if (!inCapa_) {
        // A server without CAPA offers no SASL.
        if (!startsWithNoCase(line, positive)) {
            if (heldLogin_) {
                heldAuth();
            } else {
                saslOrUser(false);
            }
            return;
        }
        inCapa_ = true;
        return;
    }
    const auto text = withoutLineEnd(line);
    if (text == ".") {
        if (heldLogin_) {
            heldAuth();
        } else {
            saslOrUser(offersMechanism_);
        }
        return;
    }
    if (!startsWithNoCase(text, "SASL ")) return;
    for (std::size_t at = 5; at < text.size();) {
        const auto end = std::min(text.find(' ', at), text.size());
        const auto word = text.substr(at, end - at);
        if (sasl_ && equalsNoCase(word, saslMechanismName(sasl_->mechanism())))
            offersMechanism_ = true;
        if (equalsNoCase(word, "XOAUTH2")) offersXoauth2_ = true;
        if (equalsNoCase(word, "OAUTHBEARER")) offersOauthBearer_ = true;
        at = end + 1;
    }
}

void Pop3Relay::heldAuth() {
    if (!offersXoauth2_ && !offersOauthBearer_) {
        const std::string why = "the POP3 server " + serverName_ +
                                " offers neither XOAUTH2 nor OAUTHBEARER, so " + userName_ +
                                " cannot be logged in to it";
        pair_.reportProblem(why);
        pair_.loginOutcome(session::LoginResult::temporaryFailure, userName_, why);
        finish(noTokenNow);
        return;
    }
    // XOAUTH2 where there is a choice: the large providers' servers have always taken it.
    const auto mechanism = offersXoauth2_ ? SaslMechanism::xoauth2 : SaslMechanism::oauthBearer;
    tokenResponse_ = bearerResponse(mechanism, userName_, token_);
    token_.clear();
    tokenSent_ = false;
    server_ = ServerSide::tokenStep;
    // A token is longer than a command line may be: the response follows the prompt.
    pair_.sendToServer("AUTH " + std::string(saslMechanismName(mechanism)) + std::string(lineEnd));
}

void Pop3Relay::tokenLine(std::string_view line) {
    if (line.starts_with(continuation)) {
        // The prompt for the response; after it, an error challenge, answered empty so
        // that the server ends the exchange.
        pair_.sendToServer(tokenSent_ ? std::string(lineEnd)
                                      : tokenResponse_ + std::string(lineEnd));
        tokenSent_ = true;
        tokenResponse_.clear();
        return;
    }
    if (!startsWithNoCase(line, positive)) {
        pair_.loginOutcome(session::LoginResult::serverRefused, userName_, line);
        pair_.reportProblem("the POP3 server " + serverName_ + " refused the token of " +
                            userName_ + ": " + std::string(withoutLineEnd(line)));
        finish(noTokenNow);
        return;
    }
    // The client's own login, USER and PASS or AUTH, is answered by the server's success.
    pair_.loginOutcome(session::LoginResult::routed, userName_, line);
    pair_.sendToClient(line);
    finalCommand({});
}

void Pop3Relay::saslOrUser(bool offered) {
    const std::string mechanism(saslMechanismName(sasl_->mechanism()));
    if (!offered && carriesToken(sasl_->mechanism())) {
        // A token is no password: USER and PASS cannot stand in for it.
        pair_.reportProblem("the POP3 server " + serverName_ + " does not offer " + mechanism);
        finish("-ERR [AUTH] The mail server does not take " + mechanism + "\r\n");
        return;
    }
    if (!offered) {
        server_ = ServerSide::userStep;
        pair_.sendToServer("USER " + userName_ + std::string(lineEnd));
        return;
    }
    server_ = ServerSide::saslStep;
    loginPrompts_ = 0;
    const std::string withResponse =
        "AUTH " + mechanism + " " + sasl_->login().responses[0] + std::string(lineEnd);
    if (sasl_->mechanism() != SaslMechanism::login && withResponse.size() <= serverCommandLine) {
        finalCommand(withResponse);
    } else {
        pair_.sendToServer("AUTH " + mechanism + std::string(lineEnd));
    }
}

void Pop3Relay::finalCommand(const std::string& command) {
    // The server's answer to this one is the client's: from here on both ways are copied.
    const std::string held = held_.take();
    const std::string rest = greeting_->takeRest();
    greeting_.reset();
    client_ = ClientSide::piping;
    server_ = ServerSide::relaying;
    awaitingUserAnswer_ = !command.empty();
    followingLogin_ = !command.empty();
    userAnswerFirst_ = false;
    if (!command.empty()) {
        answers_.expectOneLine();
        pair_.sendToServer(command);
    }
    answers_.fromClient(held);
    if (!held.empty()) pair_.sendToServer(held);
    if (!rest.empty()) serverData(rest);
    if (command.empty()) {
        // The refusal already answered the client: nothing more to look at.
        pair_.relaying();
        passedThrough_ = pair_.passThrough();
    }
}

void Pop3Relay::serverSecured() {
    if (server_ != ServerSide::securing) return;
    greeting_.emplace(maxGreetingLine);
    replay();
}

void Pop3Relay::serverTlsFailed(std::string_view /*why*/) {
    if (server_ == ServerSide::connecting || server_ == ServerSide::securing)
        pair_.sendToClient(tlsUnavailable);
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void Pop3Relay::serverEnded(std::string_view /*why*/) {
    // Until the server has answered the replayed USER the client still waits for an answer.
    // Once a token has gone, the server's end is the client's, as straight to the server.
    const bool tokenSent = awaitingUserAnswer_ && sasl_ && carriesToken(sasl_->mechanism());
    if (!tokenSent && (server_ == ServerSide::connecting || server_ == ServerSide::securing ||
                       replaying() || awaitingUserAnswer_))
        pair_.sendToClient(serverUnavailable);
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void Pop3Relay::replay() {
    if (sasl_ || heldLogin_) {
        // Which mechanisms the server takes, before any credential is sent.
        inCapa_ = false;
        offersMechanism_ = false;
        offersXoauth2_ = false;
        offersOauthBearer_ = false;
        server_ = ServerSide::capa;
        pair_.sendToServer(capaCommand);
        return;
    }
    std::string user;
    user.reserve(userKeyword.size() + 1 + userName_.size() + lineEnd.size());
    user.append(userKeyword).append(" ").append(userName_).append(lineEnd);
    const std::string held = held_.take();
    // Whatever followed the greeting in the same read is already the server's stream.
    const std::string rest = greeting_->takeRest();
    greeting_.reset();
    client_ = ClientSide::piping;
    server_ = ServerSide::relaying;
    awaitingUserAnswer_ = true;
    followingLogin_ = true;
    userAnswerFirst_ = true;

    answers_.expectOneLine();
    answers_.fromClient(held);
    pair_.sendToServer(user);
    if (!held.empty()) pair_.sendToServer(held);
    if (!rest.empty()) serverData(rest);
}

void Pop3Relay::followLogin(std::string_view block) {
    // The server's lines as they pass, however the reads cut them, up to the login's answer.
    while (!block.empty()) {
        const auto end = block.find('\n');
        loginLine_.append(block.substr(0, end == std::string_view::npos ? block.size() : end + 1));
        if (end == std::string_view::npos) {
            if (loginLine_.size() > maxGreetingLine) stopFollowingLogin();
            return;
        }
        block.remove_prefix(end + 1);
        const std::string line = std::exchange(loginLine_, {});
        const bool positiveAnswer = startsWithNoCase(line, positive);
        // USER's answer: unless it refuses, the next one is the answer to PASS.
        if (std::exchange(userAnswerFirst_, false) && positiveAnswer) continue;
        pair_.loginOutcome(
            positiveAnswer ? session::LoginResult::routed : session::LoginResult::serverRefused,
            userName_, line);
        stopFollowingLogin();
        return;
    }
}

void Pop3Relay::stopFollowingLogin() {
    followingLogin_ = false;
    loginLine_.clear();
    // Nothing more of either side needs looking at.
    passedThrough_ = pair_.passThrough();
}

session::ClientBacklog Pop3Relay::clientBacklog() const {
    if (client_ == ClientSide::holding) return session::ClientBacklog::held;
    // Bytes the pair moves itself are not seen here: their answers cannot be told apart.
    if (client_ == ClientSide::piping && server_ == ServerSide::relaying && !passedThrough_ &&
        answers_.allAnswered())
        return session::ClientBacklog::answered;
    return session::ClientBacklog::passedOn;
}

void Pop3Relay::finish(std::string_view reply) {
    pair_.sendToClient(reply);
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
    pair_.endPair();
}

}  // namespace postwick::relay
