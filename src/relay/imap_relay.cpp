#include "imap_relay.h"

#include <algorithm>
#include <array>
#include <utility>

#include "accounts/base64.h"
#include "relay/client_tls_offer.h"
#include "route/accounts_router.h"

namespace postwick::relay {
namespace {

// The refusal of the command tagged `tag` ("NO [CODE] words", one of ours, with or
// without a blank before and a line end after), then the untagged BYE a server owes
// before it closes (RFC 3501, 7.1.5), in the refusal's words.
std::string refusalWithBye(const std::string& tag, std::string_view refusal) {
    refusal = withoutLineEnd(refusal.substr(refusal.find_first_not_of(' ')));
    const auto code = refusal.find(']');
    const auto words = refusal.substr(refusal.find_first_not_of(' ', code + 1));
    std::string reply = tag;
    reply.append(" ").append(refusal).append("\r\n* BYE ").append(words).append("\r\n");
    return reply;
}

// A login with its literals is short; anything near these bounds is not one. A line may
// carry a bearer token.
constexpr ImapCommandReader::Limits beforeLogin{maxSaslLine, 8192, maxSaslLine + 8192};
// Greetings and the answers to STARTTLS carry capability lists, which can run long.
constexpr std::size_t maxServerLine = 64 * 1024;

// No IDLE, NAMESPACE and the like: they cannot be promised before the server is known.
constexpr std::string_view capabilityWords = "IMAP4rev1 LITERAL+ SASL-IR ID";
// SASL-IR's "=" is the initial response only; a prompt's answer is taken as written.
constexpr SaslRules saslRules{.cancelInitial = false,
                              .emptyMarkerInAnswers = false,
                              .plainNeedsIdentity = false,
                              .loginAsksPassword = false,
                              .decodeLoginName = true};
constexpr std::string_view tlsFirst = " NO [PRIVACYREQUIRED] TLS required first, run STARTTLS\r\n";
constexpr std::string_view unknownUser = " NO [AUTHENTICATIONFAILED] Authentication failed\r\n";
constexpr std::string_view accountsUnavailable =
    " NO [UNAVAILABLE] The accounts cannot be read just now, try again later\r\n";
constexpr std::string_view noTokenNow =
    "NO [UNAVAILABLE] The mail server cannot be logged in to just now, try again later";
// The tag of the one command of our own, STARTTLS towards the server.
constexpr std::string_view ownTag = "P1";
// And of the CAPABILITY that asks whether the server takes the client's token.
constexpr std::string_view capabilityTag = "P2";

constexpr std::array authenticatedStateCommands = {
    "SELECT",  "EXAMINE",  "CREATE",     "DELETE",    "RENAME",       "SUBSCRIBE",   "UNSUBSCRIBE",
    "LIST",    "LSUB",     "STATUS",     "APPEND",    "CHECK",        "CLOSE",       "UNSELECT",
    "EXPUNGE", "SEARCH",   "FETCH",      "STORE",     "COPY",         "MOVE",        "UID",
    "IDLE",    "ENABLE",   "NAMESPACE",  "GETQUOTA",  "GETQUOTAROOT", "SETQUOTA",    "GETACL",
    "SETACL",  "MYRIGHTS", "LISTRIGHTS", "DELETEACL", "GETMETADATA",  "SETMETADATA", "SORT",
    "THREAD",  "ESEARCH"};

bool isAstring(const ImapArgument& argument) {
    return argument.kind != ImapArgument::Kind::list;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The command as the server gets it: split after each literal's announcement, where the
// server's "+" must come first. {n+} goes as {n}: the server's capabilities are unknown
// here, and every server takes a synchronising literal.
std::vector<std::string> replayPieces(const ImapCommand& command) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (const auto& literal : command.literals) {
        pieces.push_back(command.bytes.substr(from, literal.marker - from) + "{" +
                         std::to_string(literal.size) + "}\r\n");
        from = literal.data;
    }
    pieces.push_back(command.bytes.substr(from));
    return pieces;
}

}  // namespace

ImapRelay::ImapRelay(session::Session& pair, const accounts::AccountDirectory& accounts,
                     route::HeldLogins* held)
    : pair_(pair),
      router_(std::make_unique<route::AccountsRouter>(pair, accounts, held)),
      commands_(std::in_place, beforeLogin),
      held_(pair) {}

std::string ImapRelay::capabilities() const {
    std::string words(capabilityWords);
    if (mayLogIn(pair_)) {
        for (const auto name : saslMechanismNames) words.append(" AUTH=").append(name);
    } else {
        words += " LOGINDISABLED";
    }
    if (showsTlsOffer(pair_)) words += " STARTTLS";
    return words;
}

void ImapRelay::clientAccepted() {
    pair_.sendToClient("* OK [CAPABILITY " + capabilities() + "] " + pair_.localHostName() +
                       " ready\r\n");
}

void ImapRelay::clientData(std::string_view block) {
    switch (client_) {
        case ClientSide::piping:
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
            readClient();
            return;
        case ClientSide::securing:
        case ClientSide::closed:
            return;
    }
}

void ImapRelay::clientClosed() {
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void ImapRelay::clientSecured() {
    if (client_ != ClientSide::securing) return;
    client_ = ClientSide::commands;
    commands_.emplace(beforeLogin);
}

void ImapRelay::readClient() {
    for (;;) {
        if (client_ == ClientSide::saslPrompt) {
            const auto line = commands_->nextLine();
            if (!line) {
                if (commands_->overlong()) finish("* BYE line too long\r\n");
                return;
            }
            client_ = ClientSide::commands;
            saslStep(sasl_->answer(trimmed(withoutLineEnd(*line))));
            continue;
        }
        if (client_ != ClientSide::commands) return;
        switch (commands_->next()) {
            case ImapCommandReader::Event::none:
                return;
            case ImapCommandReader::Event::command:
                command(commands_->takeCommand());
                break;
            case ImapCommandReader::Event::literalWanted:
                pair_.sendToClient("+ Ready for literal data\r\n");
                break;
            case ImapCommandReader::Event::literalRefused: {
                const auto tag = imapTag(commands_->takeCommand().bytes);
                pair_.sendToClient((tag ? *tag : std::string("*")) +
                                   " BAD Literal too large before login\r\n");
                break;
            }
            case ImapCommandReader::Event::overlong:
                finish("* BYE Command too long before login\r\n");
                return;
        }
    }
}

void ImapRelay::command(const ImapCommand& command) {
    const auto parsed = parseImapCommand(command);
    if (!parsed) {
        const auto tag = imapTag(command.bytes);
        pair_.sendToClient((tag ? *tag : std::string("*")) + " BAD Syntax error\r\n");
        return;
    }
    const std::string& tag = parsed->tag;
    const std::string_view name = parsed->name;
    const bool bare = parsed->arguments.empty();
    if (!mayLogIn(pair_) && (equalsNoCase(name, "LOGIN") || equalsNoCase(name, "AUTHENTICATE"))) {
        pair_.sendToClient(tag + std::string(tlsFirst));
    } else if (equalsNoCase(name, "LOGIN")) {
        login(tag, command, parsed->arguments);
    } else if (equalsNoCase(name, "AUTHENTICATE")) {
        authenticate(tag, parsed->arguments);
    } else if (equalsNoCase(name, "CAPABILITY") && bare) {
        pair_.sendToClient("* CAPABILITY " + capabilities() + "\r\n" + tag +
                           " OK CAPABILITY completed\r\n");
    } else if (equalsNoCase(name, "NOOP") && bare) {
        pair_.sendToClient(tag + " OK NOOP completed\r\n");
    } else if (equalsNoCase(name, "LOGOUT") && bare) {
        finish("* BYE Logging out\r\n" + tag + " OK LOGOUT completed\r\n");
    } else if (equalsNoCase(name, "ID") && parsed->arguments.size() == 1) {
        pair_.sendToClient("* ID NIL\r\n" + tag + " OK ID completed\r\n");
    } else if (equalsNoCase(name, "STARTTLS") && bare) {
        startTls(tag);
    } else if (std::any_of(authenticatedStateCommands.begin(), authenticatedStateCommands.end(),
                           [&](const char* known) { return equalsNoCase(name, known); })) {
        pair_.sendToClient(tag + " BAD Log in first\r\n");
    } else if (equalsNoCase(name, "CAPABILITY") || equalsNoCase(name, "NOOP") ||
               equalsNoCase(name, "LOGOUT") || equalsNoCase(name, "ID") ||
               equalsNoCase(name, "STARTTLS")) {
        pair_.sendToClient(tag + " BAD Invalid arguments\r\n");
    } else {
        pair_.sendToClient(tag + " BAD Unknown command\r\n");
    }
}

void ImapRelay::startTls(const std::string& tag) {
    switch (offerClientTls(pair_)) {
        case TlsOffer::alreadyActive:
            pair_.sendToClient(tag + " BAD TLS is already active\r\n");
            return;
        case TlsOffer::notOffered:
            pair_.sendToClient(tag + " BAD STARTTLS is not available here\r\n");
            return;
        case TlsOffer::begin:
            pair_.sendToClient(tag + " OK Begin TLS negotiation now\r\n");
            client_ = ClientSide::securing;
            beginClientTls(pair_, *commands_);
            return;
    }
}

void ImapRelay::login(const std::string& tag, const ImapCommand& command,
                      const std::vector<ImapArgument>& arguments) {
    if (arguments.size() != 2 || !isAstring(arguments[0]) || !isAstring(arguments[1])) {
        pair_.sendToClient(tag + " BAD LOGIN takes a user name and a password\r\n");
        return;
    }
    tokenMechanism_.reset();
    identify(arguments[0].value, tag, replayPieces(command), "LOGIN", arguments[1].value);
}

void ImapRelay::authenticate(const std::string& tag, const std::vector<ImapArgument>& arguments) {
    if (arguments.empty() || arguments.size() > 2 ||
        arguments[0].kind != ImapArgument::Kind::atom ||
        (arguments.size() == 2 && arguments[1].kind != ImapArgument::Kind::atom)) {
        pair_.sendToClient(tag + " BAD AUTHENTICATE takes a mechanism\r\n");
        return;
    }
    const auto mechanism = saslMechanism(arguments[0].value);
    if (!mechanism) {
        pair_.sendToClient(tag + " NO Unsupported authentication mechanism\r\n");
        return;
    }
    tag_ = tag;
    sasl_.emplace(*mechanism, saslRules);
    // SASL-IR: the initial response comes with the command.
    saslStep(sasl_->start(arguments.size() == 2
                              ? std::optional<std::string_view>(arguments[1].value)
                              : std::nullopt));
}

void ImapRelay::saslStep(SaslDialogue::Step step) {
    const bool plain = sasl_->mechanism() == SaslMechanism::plain;
    if (step != SaslDialogue::Step::prompt && step != SaslDialogue::Step::done)
        heldPasswordAsked_ = false;
    switch (step) {
        case SaslDialogue::Step::prompt:
            client_ = ClientSide::saslPrompt;
            pair_.sendToClient("+ " + std::string(sasl_->challenge()) + "\r\n");
            return;
        case SaslDialogue::Step::cancelled:
            pair_.sendToClient(tag_ + " BAD AUTHENTICATE cancelled\r\n");
            return;
        case SaslDialogue::Step::malformed:
            pair_.sendToClient(tag_ + (plain ? " BAD Invalid SASL PLAIN response\r\n"
                                             : " BAD Invalid base64 data\r\n"));
            return;
        case SaslDialogue::Step::noUser:
            pair_.sendToClient(tag_ + std::string(unknownUser));
            return;
        case SaslDialogue::Step::done:
            break;
    }
    const auto& login = sasl_->login();
    if (std::exchange(heldPasswordAsked_, false)) {
        connectHeld(userName_, *login.password, "LOGIN");
        return;
    }
    const std::string_view name = saslMechanismName(sasl_->mechanism());
    std::vector<std::string> replay = {tag_ + " AUTHENTICATE " + std::string(name) + "\r\n",
                                       login.responses[0] + "\r\n"};
    // LOGIN: the server asks for the password itself, and its "+" reaches the client.
    tokenMechanism_.reset();
    if (carriesToken(sasl_->mechanism())) {
        tokenMechanism_ = name;
        identify(login.identity, tag_, std::move(replay), name);
    } else if (plain) {
        identify(login.identity, tag_, std::move(replay), name, *login.password);
    } else {
        identify(login.identity, tag_, std::move(replay), name);
    }
}

void ImapRelay::identify(std::string_view userName, std::string tag,
                         std::vector<std::string> replay, std::string_view mechanism,
                         std::optional<std::string_view> password) {
    route::Identity identity{route::Protocol::imap, route::NameKind::user, std::string(userName),
                             std::string(mechanism),
                             password ? std::optional<std::string>(*password) : std::nullopt};
    client_ = ClientSide::holding;
    // Commands pipelined behind the login belong to the server, after the replayed one.
    held_.add(commands_->takeRest());
    identifying_ = true;
    router_->identify(identity, [this, identity, tag = std::move(tag),
                                 replay = std::move(replay)](const route::Answer& server) {
        if (!server) {
            // As a server answers a wrong password: the client may try again.
            pair_.sendToClient(tag +
                               std::string(server.unavailable ? accountsUnavailable : unknownUser));
            client_ = ClientSide::commands;
            commands_->append(held_.take());
            if (!identifying_) readClient();
            return;
        }
        userName_ = identity.name;
        tag_ = tag;
        if (server.heldLogin && !tokenMechanism_) {
            if (identity.password) {
                connectHeld(identity.name, *identity.password, identity.mechanism);
                return;
            }
            // AUTHENTICATE LOGIN: the password is asked for here, since it is checked here.
            heldPasswordAsked_ = true;
            client_ = ClientSide::commands;
            commands_->append(held_.take());
            saslStep(sasl_->askPassword());
            if (!identifying_) readClient();
            return;
        }
        replay_ = replay;
        commands_.reset();
        server_ = ServerSide::dialling;
        // Looked up again once the link is up: an account removed during the dial is gone.
        route::Identity again = identity;
        again.password.reset();
        router_->connect(again, [this](const route::Answer& found) { linkUp(found); });
    });
    identifying_ = false;
}

void ImapRelay::connectHeld(const std::string& userName, const std::string& password,
                            std::string_view mechanism) {
    heldLogin_ = true;
    userName_ = userName;
    client_ = ClientSide::holding;
    held_.add(commands_->takeRest());
    server_ = ServerSide::dialling;
    router_->connect(
        {route::Protocol::imap, route::NameKind::user, userName, std::string(mechanism), password},
        [this](const route::Answer& found) { linkUp(found); });
}

void ImapRelay::linkUp(const route::Answer& server) {
    if (server_ != ServerSide::dialling) return;
    if (server.wrongPassword) {
        // As a server answers a wrong password: the client may try again.
        server_ = ServerSide::none;
        client_ = ClientSide::commands;
        heldLogin_ = false;
        pair_.sendToClient(tag_ + std::string(unknownUser));
        commands_->append(held_.take());
        readClient();
        return;
    }
    if (server.noToken) {
        closeWith(noTokenNow);
        return;
    }
    if (heldLogin_ && server) {
        token_ = server.accessToken;
        commands_.reset();
    }
    if (!server) {
        closeWith(server.unavailable ? accountsUnavailable : unknownUser);
        return;
    }
    server_ = ServerSide::connecting;
    startTls_ = server->security == accounts::Security::startTls;
    serverName_ = server->host + ":" + std::to_string(server->port);
}

void ImapRelay::serverConnected() {
    if (server_ != ServerSide::connecting) return;
    server_ = ServerSide::greeting;
    serverLines_.emplace(maxServerLine);
}

void ImapRelay::serverData(std::string_view block) {
    if (server_ == ServerSide::relaying) {
        // The first bytes after the replayed login: the server is there.
        const bool first = std::exchange(awaitingAnswer_, false);
        if (first) pair_.relaying();
        pair_.sendToClient(block);
        pair_.rearmIdle();
        if (loginAnswer_) followLogin(block);
        return;
    }
    if (!readingServerLines()) return;
    pair_.rearmIdle();
    serverLines_->append(block);
    // Lines in order, however the reads cut them: a server may answer at once.
    while (readingServerLines()) {
        const auto line = serverLines_->nextLine();
        if (!line) {
            if (serverLines_->overlong()) unavailable("The mail server sent a line too long");
            return;
        }
        serverLine(*line);
    }
}

void ImapRelay::serverLine(std::string_view line) {
    if (server_ == ServerSide::greeting) {
        if (!startsWithNoCase(line, "* OK")) {
            // BYE: the server turns everyone away now; PREAUTH or anything else is not a
            // server that the login can be replayed to.
            if (startTls_)
                pair_.reportProblem("the IMAP server turned the connection away before STARTTLS");
            unavailable("The mail server refused the session");
            return;
        }
        if (startTls_) {
            server_ = ServerSide::startTls;
            pair_.sendToServer(std::string(ownTag) + " STARTTLS\r\n");
            return;
        }
        replayOrAsk();
        return;
    }
    if (server_ == ServerSide::capability) {
        capabilityLine(withoutLineEnd(line));
        return;
    }
    if (server_ == ServerSide::startTls) {
        if (startsWithNoCase(line, "* ")) return;  // a CAPABILITY, say: not ours to pass on
        if (!startsWithNoCase(line, std::string(ownTag) + " OK")) {
            pair_.reportProblem("the IMAP server refused STARTTLS, so the login was not sent");
            unavailable("No secure connection to the mail server");
            return;
        }
        // Bytes after the answer came in cleartext: never trusted as part of the TLS stream.
        serverLines_.reset();
        server_ = ServerSide::securing;
        pair_.secureServer();
        return;
    }
    // Replaying.
    if (startsWithNoCase(line, "+")) {
        // A held login's token sent whole: this is the server's error challenge, answered
        // empty so that it ends the exchange.
        if (heldLogin_ && replayed_ >= replay_.size()) {
            pair_.sendToServer("\r\n");
            return;
        }
        sendReplayPiece();
        return;
    }
    if (heldLogin_ && startsWithNoCase(line, tag_ + " ") &&
        !startsWithNoCase(line.substr(tag_.size() + 1), "OK")) {
        tellLogin(line);
        pair_.reportProblem("the IMAP server " + serverName_ + " refused the token of " +
                            userName_ + ": " + std::string(withoutLineEnd(line)));
        closeWith(noTokenNow);
        return;
    }
    pair_.sendToClient(line);
    // The server answered the login before it was whole (a literal it will not take).
    if (startsWithNoCase(line, tag_ + " ")) {
        tellLogin(line);
        startRelaying(true);
    }
}

void ImapRelay::serverSecured() {
    if (server_ != ServerSide::securing) return;
    serverLines_.emplace(maxServerLine);
    replayOrAsk();
}

bool ImapRelay::readingServerLines() const {
    return server_ == ServerSide::greeting || server_ == ServerSide::startTls ||
           server_ == ServerSide::capability || server_ == ServerSide::replaying;
}

void ImapRelay::replayOrAsk() {
    if (!tokenMechanism_ && !heldLogin_) {
        server_ = ServerSide::replaying;
        sendReplayPiece();
        return;
    }
    // A token goes only to a server that takes its mechanism: asked first, under TLS where
    // there is TLS, since the greeting's list may not be the whole one.
    server_ = ServerSide::capability;
    offersMechanism_ = false;
    offersSaslIr_ = false;
    offersXoauth2_ = false;
    offersOauthBearer_ = false;
    pair_.sendToServer(std::string(capabilityTag) + " CAPABILITY\r\n");
}

void ImapRelay::capabilityLine(std::string_view line) {
    if (startsWithNoCase(line, "* CAPABILITY ")) {
        const std::string wanted = "AUTH=" + tokenMechanism_.value_or("");
        for (std::size_t at = 13; at < line.size();) {
            const auto end = std::min(line.find(' ', at), line.size());
            const auto word = line.substr(at, end - at);
            if (tokenMechanism_ && equalsNoCase(word, wanted)) offersMechanism_ = true;
            if (equalsNoCase(word, "SASL-IR")) offersSaslIr_ = true;
            if (equalsNoCase(word, "AUTH=XOAUTH2")) offersXoauth2_ = true;
            if (equalsNoCase(word, "AUTH=OAUTHBEARER")) offersOauthBearer_ = true;
            at = end + 1;
        }
        return;
    }
    if (!startsWithNoCase(line, std::string(capabilityTag) + " ")) return;
    if (heldLogin_) {
        heldReplay();
        return;
    }
    if (!startsWithNoCase(line, std::string(capabilityTag) + " OK") || !offersMechanism_) {
        pair_.reportProblem("the IMAP server " + serverName_ + " does not offer " +
                            *tokenMechanism_);
        closeWith("NO [AUTHENTICATIONFAILED] The mail server does not take " + *tokenMechanism_);
        return;
    }
    if (offersSaslIr_) {
        // The command and its initial response as one line (RFC 4959).
        replay_ = {std::string(withoutLineEnd(replay_[0])) + " " + replay_[1]};
    }
    server_ = ServerSide::replaying;
    sendReplayPiece();
}

void ImapRelay::heldReplay() {
    if (!offersXoauth2_ && !offersOauthBearer_) {
        const std::string why = "the IMAP server " + serverName_ +
                                " offers neither XOAUTH2 nor OAUTHBEARER, so " + userName_ +
                                " cannot be logged in to it";
        pair_.reportProblem(why);
        pair_.loginOutcome(session::LoginResult::temporaryFailure, userName_, why);
        closeWith(noTokenNow);
        return;
    }
    // XOAUTH2 where there is a choice: the large providers' servers have always taken it.
    const auto mechanism = offersXoauth2_ ? SaslMechanism::xoauth2 : SaslMechanism::oauthBearer;
    const std::string command = tag_ + " AUTHENTICATE " + std::string(saslMechanismName(mechanism));
    const std::string response = bearerResponse(mechanism, userName_, token_);
    token_.clear();
    // Under the client's own tag: the server's answer is the one to the client's login.
    replay_ = offersSaslIr_ ? std::vector<std::string>{command + " " + response + "\r\n"}
                            : std::vector<std::string>{command + "\r\n", response + "\r\n"};
    replayed_ = 0;
    server_ = ServerSide::replaying;
    sendReplayPiece();
}

void ImapRelay::sendReplayPiece() {
    if (replayed_ >= replay_.size()) return;
    pair_.sendToServer(replay_[replayed_++]);
    // A held login's exchange is read here to its end: its error challenge is not the
    // client's.
    if (replayed_ == replay_.size() && !heldLogin_) startRelaying(false);
}

void ImapRelay::startRelaying(bool answered) {
    const std::string held = held_.take();
    // Whatever followed in the same read is already the server's stream to the client.
    const std::string rest = serverLines_->takeRest();
    serverLines_.reset();
    replay_.clear();
    client_ = ClientSide::piping;
    server_ = ServerSide::relaying;
    awaitingAnswer_ = !answered;
    if (answered) pair_.relaying();
    // Until the tagged answer to the login, the server's lines are read as they pass.
    if (!answered) loginAnswer_.emplace(maxServerLine);

    if (!held.empty()) pair_.sendToServer(held);
    if (!rest.empty()) serverData(rest);
    // After the login nothing of either side needs looking at.
    if (answered) pair_.passThrough();
}

void ImapRelay::followLogin(std::string_view block) {
    loginAnswer_->append(block);
    while (const auto line = loginAnswer_->nextLine()) {
        if (!startsWithNoCase(*line, tag_ + " ")) continue;
        tellLogin(*line);
        loginAnswer_.reset();
        // After the login nothing of either side needs looking at.
        pair_.passThrough();
        return;
    }
    if (loginAnswer_->overlong()) {
        loginAnswer_.reset();
        pair_.passThrough();
    }
}

void ImapRelay::tellLogin(std::string_view tagged) {
    const auto status = tagged.substr(tag_.size() + 1);
    pair_.loginOutcome(startsWithNoCase(status, "OK") ? session::LoginResult::routed
                                                      : session::LoginResult::serverRefused,
                       userName_, tagged);
}

void ImapRelay::serverTlsFailed(std::string_view /*why*/) {
    if (server_ == ServerSide::connecting || server_ == ServerSide::securing)
        pair_.sendToClient(
            refusalWithBye(tag_, "NO [UNAVAILABLE] No secure connection to the mail server"));
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void ImapRelay::serverEnded(std::string_view /*why*/) {
    // Until the server has answered the replayed login the client still waits for an answer.
    if (server_ == ServerSide::connecting || server_ == ServerSide::greeting ||
        server_ == ServerSide::startTls || server_ == ServerSide::securing ||
        server_ == ServerSide::capability || server_ == ServerSide::replaying || awaitingAnswer_) {
        // Once a token has gone, the server's end is the client's, as straight to the server.
        if (!(awaitingAnswer_ && tokenMechanism_))
            pair_.sendToClient(refusalWithBye(tag_, "NO [UNAVAILABLE] Mail server not available"));
    }
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void ImapRelay::unavailable(std::string_view why) {
    closeWith("NO [UNAVAILABLE] " + std::string(why));
}

void ImapRelay::closeWith(std::string_view refusal) {
    finish(refusalWithBye(tag_, refusal));
}

void ImapRelay::finish(std::string_view reply) {
    pair_.sendToClient(reply);
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
    pair_.endPair();
}

}  // namespace postwick::relay
