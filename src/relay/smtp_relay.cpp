#include "smtp_relay.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "accounts/base64.h"
#include "relay/client_tls_offer.h"
#include "route/accounts_router.h"

namespace postwick::relay {
namespace {

// Command lines: 512 octets with their end (RFC 5321). AUTH lines and the answers to a
// 334 prompt may be longer (RFC 4954), since they carry Base64 credentials.
constexpr std::size_t maxCommandLine = 512;
constexpr std::size_t maxAuthLine = maxSaslLine;
// A token's initial response goes with AUTH only where the line is no longer than a
// command line: RFC 4954 allows 12 KB, but servers that take no more than 512 are common,
// and every one takes the response after its 334.
constexpr std::size_t serverAuthLine = maxCommandLine;
// Reply lines are 512 octets too; the slack is for servers that are generous with text.
constexpr std::size_t maxReplyLine = 4096;
// Commands passed on and not answered yet; past this the client is not read on.
constexpr std::size_t maxAwaited = 1024;

constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view greetingCode = "220 ";
constexpr std::string_view ehloFirstCode = "250-";
// What the relay can keep to whatever the server turns out to be: SIZE without a limit
// (the server's own comes at MAIL), and the rest fitted to the server's reply when the
// MAIL line is passed on. No CHUNKING: DATA is what the relay follows best, and BDAT is
// answered here unless the client read the server's own EHLO reply offering it. LOGIN is
// also shown the old way, for clients that only read "AUTH=".
constexpr std::string_view ehloExtensions[] = {"PIPELINING", "SIZE", "8BITMIME",
                                               "ENHANCEDSTATUSCODES", "SMTPUTF8"};
constexpr std::string_view ehloOldAuth = "AUTH=LOGIN";
// STARTTLS is ours to offer, towards this client.
constexpr std::string_view ehloStartTls = "STARTTLS";
constexpr std::string_view readyForTls = "220 2.0.0 Ready to start TLS\r\n";
constexpr std::string_view tlsActive = "503 5.5.1 TLS already active\r\n";
constexpr std::string_view startTlsSyntax = "501 5.5.4 Syntax: STARTTLS\r\n";
constexpr std::string_view tlsFirst = "530 5.7.0 Must issue a STARTTLS command first\r\n";
constexpr std::string_view okReply = "250 2.0.0 OK\r\n";
constexpr std::string_view promptCode = "334 ";
constexpr std::string_view goodbye = "221 2.0.0 Bye\r\n";
constexpr std::string_view identifyFirst = "503 5.5.1 Need MAIL FROM or AUTH first\r\n";
constexpr std::string_view noTls = "454 4.7.0 TLS not available\r\n";
constexpr std::string_view notImplemented = "502 5.5.1 Command not implemented\r\n";
constexpr std::string_view unknownMechanism = "504 5.5.4 Unrecognized authentication type\r\n";
constexpr std::string_view authCancelled = "501 5.7.0 Authentication cancelled\r\n";
constexpr std::string_view badSyntax = "501 5.5.4 Syntax error in parameters\r\n";
constexpr std::string_view unknownSender = "550 5.1.0 Unknown sender\r\n";
constexpr std::string_view unknownLogin = "535 5.7.8 Unknown user\r\n";
constexpr std::string_view noUserNamed = "535 5.7.8 No user named\r\n";
constexpr std::string_view accountsUnavailable =
    "451 4.3.0 The accounts cannot be read just now, try again later\r\n";
constexpr std::string_view wrongPassword = "535 5.7.8 Authentication credentials invalid\r\n";
constexpr std::string_view noTokenNow =
    "454 4.7.0 The mail server cannot be logged in to just now, try again later\r\n";
constexpr std::string_view lineTooLong = "500 5.5.2 Line too long\r\n";
constexpr std::string_view senderServerLost = "451 4.4.1 Mail server not available\r\n";
constexpr std::string_view loginServerLost = "454 4.4.1 Mail server not available\r\n";
constexpr std::string_view tlsServerLost = "454 4.7.0 No secure connection to the mail server\r\n";
constexpr std::string_view needsUtf8 =
    "553 5.6.7 The mail server does not take UTF-8 addresses\r\n";

constexpr std::string_view heloCommand = "HELO ";
constexpr std::string_view ehloCommand = "EHLO ";
constexpr std::string_view authLoginCommand = "AUTH LOGIN\r\n";
constexpr std::string_view startTlsCommand = "STARTTLS\r\n";
constexpr std::string_view quitCommand = "QUIT\r\n";
constexpr std::string_view authPlainCommand = "AUTH PLAIN ";
constexpr std::string_view fromKeyword = "FROM:";
constexpr std::string_view authKeyword = "AUTH ";
// The name of LOGIN is the server's to read (and its password prompt the server's own):
// the relay looks the line up as it came.
constexpr SaslRules saslRules{.cancelInitial = false,
                              .emptyMarkerInAnswers = false,
                              .plainNeedsIdentity = true,
                              .loginAsksPassword = false,
                              .decodeLoginName = false};

// Replies that the relay waits for before the next replayed command; any other reply
// ends the replay and answers the client's identifying command.
constexpr std::string_view positiveCode = "2";
constexpr std::string_view continueCode = "334";
constexpr std::string_view readyForTlsCode = "220";
constexpr std::string_view dataGoAheadCode = "354";

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The verb and what follows its blank, of a line without its end.
std::pair<std::string_view, std::string_view> splitVerb(std::string_view line) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return {line, {}};
    return {line.substr(0, blank), trimBlanks(line.substr(blank + 1))};
}

// The address of a reverse-path: what stands between the brackets, or a bare address up
// to the first blank. Parameters after it play no part in the lookup.
std::optional<std::string_view> senderAddress(std::string_view path) {
    path = trimBlanks(path);
    if (path.starts_with('<')) {
        const auto close = path.find('>');
        if (close == std::string_view::npos) return std::nullopt;
        return path.substr(1, close - 1);
    }
    path = path.substr(0, path.find_first_of(" \t"));
    if (path.empty()) return std::nullopt;
    return path;
}

bool continuesReply(std::string_view line) {
    return line.size() > 3 && line[3] == '-';
}

// The size of a "BDAT size [LAST]" argument, and whether it is the last chunk.
std::optional<std::pair<std::uint64_t, bool>> chunkSize(std::string_view argument) {
    const auto [size, rest] = splitVerb(argument);
    if (size.empty() || size.size() > 18 || size.find_first_not_of("0123456789") != size.npos)
        return std::nullopt;
    if (!rest.empty() && !equalsNoCase(rest, "LAST")) return std::nullopt;
    std::uint64_t value = 0;
    for (const char digit : size) value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    return std::pair{value, !rest.empty()};
}

}  // namespace

SmtpRelay::SmtpRelay(session::Session& pair, const accounts::AccountDirectory& accounts,
                     route::HeldLogins* held)
    : pair_(pair),
      router_(std::make_unique<route::AccountsRouter>(pair, accounts, held)),
      commands_(maxAuthLine),
      replies_(maxReplyLine),
      held_(pair),
      stream_(pair, *this, maxAuthLine) {}

void SmtpRelay::clientAccepted() {
    std::string greeting(greetingCode);
    greeting.append(pair_.localHostName()).append(lineEnd);
    pair_.sendToClient(greeting);
}

void SmtpRelay::clientData(std::string_view block) {
    switch (client_) {
        case ClientSide::piping:
            pair_.sendToServer(block);
            pair_.rearmIdle();
            return;
        case ClientSide::following:
            pair_.rearmIdle();
            stream_.feed(block);
            return;
        case ClientSide::holding:
            held_.add(block);
            pair_.rearmIdle();
            return;
        case ClientSide::commands:
        case ClientSide::saslPrompt:
            commands_.append(block);
            readCommands();
            return;
        case ClientSide::securing:
        case ClientSide::closed:
            return;
    }
}

void SmtpRelay::clientSecured() {
    if (client_ != ClientSide::securing) return;
    // As after a new connection: the client greets again, and nothing of what it said
    // in cleartext counts.
    client_ = ClientSide::commands;
    commands_ = LineReader(maxAuthLine);
    clientEhlo_ = false;
}

void SmtpRelay::readCommands() {
    while (client_ == ClientSide::commands || client_ == ClientSide::saslPrompt) {
        const auto line = commands_.nextLine();
        // Only credentials may be longer than a command line; a line that is neither is
        // judged as soon as it is too long, complete or not.
        const std::string_view text = line ? std::string_view(*line) : commands_.pending();
        const bool credentials =
            client_ != ClientSide::commands || startsWithNoCase(text, authKeyword);
        if (commands_.overlong() || text.size() > (credentials ? maxAuthLine : maxCommandLine)) {
            endWith(lineTooLong);
            return;
        }
        if (!line) return;
        if (!localCommand(*line)) return;
        if (client_ != ClientSide::holding) continue;

        // Whatever the client sent behind its identifying command belongs to the server.
        held_.add(commands_.takeRest());
        if (std::exchange(heldPasswordTaken_, false)) {
            connectHeld();
            continue;
        }
        inRouter_ = true;
        router_->identify(routeIdentity(),
                          [this](const route::Answer& server) { identified(server); });
        inRouter_ = false;
        // An answer that came at once and named no server put the client back to
        // commands; then its held lines are read here.
    }
}

bool SmtpRelay::localCommand(const std::string& line) {
    const std::string_view text = withoutLineEnd(line);
    if (client_ == ClientSide::saslPrompt) {
        client_ = ClientSide::commands;
        saslStep(sasl_->answer(trimBlanks(text)), line);
        return true;
    }

    const auto [verb, argument] = splitVerb(text);
    if (!mayLogIn(pair_) && (equalsNoCase(verb, "MAIL") || equalsNoCase(verb, "AUTH"))) {
        pair_.sendToClient(tlsFirst);
    } else if (equalsNoCase(verb, "EHLO")) {
        clientEhlo_ = true;
        pair_.sendToClient(ehloReply());
    } else if (equalsNoCase(verb, "HELO")) {
        clientEhlo_ = false;
        pair_.sendToClient(okReply);
    } else if (equalsNoCase(verb, "NOOP") || equalsNoCase(verb, "RSET")) {
        pair_.sendToClient(okReply);
    } else if (equalsNoCase(verb, "MAIL")) {
        mailFrom(line, argument);
    } else if (equalsNoCase(verb, "AUTH")) {
        auth(argument);
    } else if (equalsNoCase(verb, "RCPT") || equalsNoCase(verb, "DATA")) {
        pair_.sendToClient(identifyFirst);
    } else if (equalsNoCase(verb, "STARTTLS")) {
        startTls(argument);
    } else if (equalsNoCase(verb, "QUIT")) {
        endWith(goodbye);
        return false;
    } else {
        pair_.sendToClient(notImplemented);
    }
    return true;
}

std::string SmtpRelay::ehloReply() const {
    // Always keywords after the greeting line: the extensions are offered in every state.
    std::string reply(ehloFirstCode);
    reply.append(pair_.localHostName()).append(lineEnd);
    const auto add = [&reply](std::string_view keyword, bool last) {
        reply.append(last ? "250 " : "250-").append(keyword).append(lineEnd);
    };
    if (showsTlsOffer(pair_)) add(ehloStartTls, false);
    const bool login = mayLogIn(pair_);
    for (std::size_t i = 0; i < std::size(ehloExtensions); ++i)
        add(ehloExtensions[i], !login && i + 1 == std::size(ehloExtensions));
    if (login) {
        add(ehloOldAuth, false);
        // In the order SMTP clients have always been shown here: the last offered first.
        std::string keyword = "AUTH";
        for (auto name = saslMechanismNames.rbegin(); name != saslMechanismNames.rend(); ++name)
            keyword.append(" ").append(*name);
        add(keyword, true);
    }
    return reply;
}

void SmtpRelay::startTls(std::string_view argument) {
    switch (offerClientTls(pair_)) {
        case TlsOffer::notOffered:
            pair_.sendToClient(noTls);
            return;
        case TlsOffer::alreadyActive:
            pair_.sendToClient(tlsActive);
            return;
        case TlsOffer::begin:
            if (!argument.empty()) {
                pair_.sendToClient(startTlsSyntax);
                return;
            }
            pair_.sendToClient(readyForTls);
            client_ = ClientSide::securing;
            beginClientTls(pair_, commands_);
            return;
    }
}

void SmtpRelay::mailFrom(const std::string& line, std::string_view argument) {
    if (!startsWithNoCase(argument, fromKeyword)) {
        pair_.sendToClient(badSyntax);
        return;
    }
    const auto address = senderAddress(argument.substr(fromKeyword.size()));
    if (!address) {
        pair_.sendToClient(badSyntax);
        return;
    }
    identify(Route::sender, std::string(*address), line);
}

void SmtpRelay::auth(std::string_view argument) {
    const auto [name, initial] = splitVerb(argument);
    if (name.empty()) {
        pair_.sendToClient(badSyntax);
        return;
    }
    const auto mechanism = saslMechanism(name);
    if (!mechanism) {
        pair_.sendToClient(unknownMechanism);
        return;
    }
    sasl_.emplace(*mechanism, saslRules);
    saslStep(sasl_->start(initial.empty() ? std::nullopt : std::optional(initial)), {});
}

void SmtpRelay::saslStep(SaslDialogue::Step step, const std::string& line) {
    if (step != SaslDialogue::Step::prompt && step != SaslDialogue::Step::done)
        heldPasswordAsked_ = false;
    switch (step) {
        case SaslDialogue::Step::prompt:
            client_ = ClientSide::saslPrompt;
            pair_.sendToClient(std::string(promptCode) + std::string(sasl_->challenge()) +
                               std::string(lineEnd));
            return;
        case SaslDialogue::Step::cancelled:
            pair_.sendToClient(authCancelled);
            return;
        case SaslDialogue::Step::malformed:
            // An empty authentication identity is as malformed as a missing one.
            pair_.sendToClient(badSyntax);
            return;
        case SaslDialogue::Step::noUser:
            pair_.sendToClient(noUserNamed);
            return;
        case SaslDialogue::Step::done:
            break;
    }
    const auto& login = sasl_->login();
    if (std::exchange(heldPasswordAsked_, false)) {
        identity_.password = login.password;
        heldPasswordTaken_ = true;
        client_ = ClientSide::holding;
        return;
    }
    if (sasl_->mechanism() == SaslMechanism::login) {
        // The user-name line as the client sent it after the prompt, or the initial
        // response; the server's own prompt for the password goes to the client.
        if (!line.empty()) {
            identify(Route::login, line, line);
        } else {
            identify(Route::login, login.responses[0], login.responses[0] + std::string(lineEnd));
        }
        return;
    }
    if (carriesToken(sasl_->mechanism())) {
        const std::string mechanism(saslMechanismName(sasl_->mechanism()));
        std::string command = "AUTH " + mechanism + " " + login.responses[0] + std::string(lineEnd);
        identify(Route::token, login.identity, command);
        identity_.mechanism = mechanism;
        if (command.size() > serverAuthLine) {
            identity_.prompted = "AUTH " + mechanism + std::string(lineEnd);
            identity_.command = login.responses[0] + std::string(lineEnd);
        }
        return;
    }
    std::string command(authPlainCommand);
    command.append(login.responses[0]).append(lineEnd);
    identify(Route::plain, login.identity, std::move(command), login.password);
}

void SmtpRelay::identify(Route route, std::string lookupKey, std::string command,
                         std::optional<std::string> password) {
    identity_ = {route, std::move(lookupKey), std::move(command), std::move(password)};
    if (route == Route::login) identity_.prompted = authLoginCommand;
    // Until the router answers, what follows is kept (readCommands() takes the rest).
    client_ = ClientSide::holding;
}

route::Identity SmtpRelay::routeIdentity() const {
    static constexpr std::string_view mechanisms[] = {"MAIL", "LOGIN", "PLAIN", ""};
    static constexpr route::NameKind kinds[] = {route::NameKind::sender, route::NameKind::loginLine,
                                                route::NameKind::user, route::NameKind::user};
    const auto at = static_cast<std::size_t>(identity_.route);
    const std::string mechanism =
        identity_.route == Route::token ? identity_.mechanism : std::string(mechanisms[at]);
    return {route::Protocol::smtp, kinds[at], identity_.lookupKey, mechanism, identity_.password};
}

void SmtpRelay::identified(const route::Answer& server) {
    if (!server) {
        backToCommands(server);
        return;
    }
    // A device's sender is held too, but has no password to ask for.
    if (server.heldLogin && identity_.route != Route::token && identity_.route != Route::sender) {
        heldLogin_ = true;
        if (!identity_.password) {
            // AUTH LOGIN: the password is asked for here, since it is checked here.
            heldPasswordAsked_ = true;
            client_ = ClientSide::commands;
            commands_.append(held_.take());
            saslStep(sasl_->askPassword(), {});
            if (!inRouter_) readCommands();
            return;
        }
        connectHeld();
        return;
    }
    server_ = ServerSide::dialling;
    router_->connect(routeIdentity(), [this](const route::Answer& found) { linkUp(found); });
}

void SmtpRelay::connectHeld() {
    server_ = ServerSide::dialling;
    router_->connect(routeIdentity(), [this](const route::Answer& found) { linkUp(found); });
}

void SmtpRelay::linkUp(const route::Answer& server) {
    if (server_ != ServerSide::dialling) return;
    // On the sender route each sender's server decides anew (a device's or not).
    if (identity_.route == Route::sender) heldLogin_ = server.heldLogin;
    if (!server) heldLogin_ = false;
    if (heldLogin_) {
        token_ = server.accessToken;
        heldAccount_ = server.account.empty() ? route::shownName(routeIdentity()) : server.account;
    }
    if (server) {
        // The server left behind is told, then let go; its answer is of no interest.
        if (moving_) {
            pair_.sendToServer(quitCommand);
            replies_.takeRest();
        }
        server_ = ServerSide::connecting;
        serverAddress_ = *server;
        serverName_ = server->host + ":" + std::to_string(server->port);
        startTls_ = server->security == accounts::Security::startTls;
        identifyingMailSent_ = false;
        return;
    }
    if (moving_) {
        refuseIdentity(server);
        // The session stays with the server it had.
        moving_ = false;
        server_ = ServerSide::following;
        stream_.resume();
        return;
    }
    backToCommands(server);
}

void SmtpRelay::backToCommands(const route::Answer& lookup) {
    refuseIdentity(lookup);
    client_ = ClientSide::commands;
    server_ = ServerSide::none;
    commands_.append(held_.take());
    if (!inRouter_) readCommands();
}

void SmtpRelay::refuseIdentity(const route::Answer& lookup) {
    std::string_view refusal = identity_.route == Route::sender ? unknownSender : unknownLogin;
    if (lookup.unavailable) refusal = accountsUnavailable;
    if (lookup.wrongPassword) refusal = wrongPassword;
    if (lookup.noToken) refusal = noTokenNow;
    if (client_ == ClientSide::following) {
        answer(refusal);
    } else {
        pair_.sendToClient(refusal);
    }
}

void SmtpRelay::serverConnected() {
    if (server_ == ServerSide::connecting) server_ = ServerSide::greeting;
}

void SmtpRelay::serverData(std::string_view block) {
    if (server_ == ServerSide::piping) {
        pair_.sendToClient(block);
        pair_.rearmIdle();
        return;
    }
    if (server_ == ServerSide::none || server_ == ServerSide::closed ||
        server_ == ServerSide::securing || server_ == ServerSide::dialling ||
        server_ == ServerSide::connecting)
        return;
    pair_.rearmIdle();
    replies_.append(block);
    readReplies();
}

void SmtpRelay::readReplies() {
    earlyReplies_ = false;
    while (server_ != ServerSide::closed && server_ != ServerSide::securing &&
           server_ != ServerSide::dialling && server_ != ServerSide::connecting &&
           server_ != ServerSide::piping) {
        if (server_ == ServerSide::following && !inReply_ && awaited_.empty()) {
            // A reply to nothing sent yet (a 421 sent unasked, say) is read as the answer to
            // the client's next command, as its server means it to be: after the local answers
            // before that command, whichever side was read first. A server that talks on
            // unasked is let go.
            earlyReplies_ = !replies_.empty();
            if (replies_.pending().size() > HeldBytes::bound) {
                client_ = ClientSide::closed;
                server_ = ServerSide::closed;
                pair_.endPair();
            }
            return;
        }
        const auto line = replies_.nextLine();
        if (!line) {
            if (replies_.overlong()) {
                if (server_ == ServerSide::following) {
                    client_ = ClientSide::closed;
                    server_ = ServerSide::closed;
                } else {
                    serverLost();
                }
                pair_.endPair();
            }
            return;
        }
        if (server_ == ServerSide::following) {
            followedReply(*line);
        } else {
            replyLine(*line);
        }
    }
}

void SmtpRelay::replyLine(std::string_view line) {
    if (server_ == ServerSide::tokenAnswer) {
        tokenReply(line);
        return;
    }
    // All lines of a reply share its code, so the first one decides where the reply goes.
    // Until TLS is up on a STARTTLS account, nothing of the server's reaches the client,
    // and a refusal ends the pair: the client must never go on in the clear.
    const bool securing = server_ == ServerSide::tlsHello || server_ == ServerSide::startTls ||
                          (startTls_ && server_ == ServerSide::greeting);
    if (!inReply_) {
        inReply_ = true;
        replyCode_ = line.substr(0, 3);
        replyFirstLine_ = line;
        const std::string_view expected = server_ == ServerSide::loginPrompt ? continueCode
                                          : server_ == ServerSide::startTls  ? readyForTlsCode
                                                                             : positiveCode;
        passReply_ = server_ == ServerSide::identification || !line.starts_with(expected);
        if (server_ == ServerSide::tlsHello || server_ == ServerSide::hello) offered_ = {};
    }
    if ((server_ == ServerSide::tlsHello || server_ == ServerSide::hello) && !passReply_)
        offered_.noteReplyLine(line);
    // Before TLS nothing of the server's goes to the client: it could not be trusted.
    if (passReply_ && !securing) pair_.sendToClient(line);
    if (continuesReply(line)) return;
    inReply_ = false;
    if (passReply_ && securing) {
        tlsRefused(server_ == ServerSide::greeting   ? "refused the connection"
                   : server_ == ServerSide::tlsHello ? "refused EHLO"
                                                     : "refused STARTTLS");
    } else if (passReply_) {
        finishReplay();
    } else {
        nextReplayStep();
    }
}

std::string_view SmtpRelay::helloVerb() const {
    // AUTH needs EHLO; a sender's session is opened as the client opened its own.
    return identity_.route != Route::sender || clientEhlo_ ? ehloCommand : heloCommand;
}

void SmtpRelay::sendHello(std::string_view verb, ServerSide next) {
    std::string hello(verb);
    hello.append(pair_.localHostName()).append(lineEnd);
    pair_.sendToServer(hello);
    server_ = next;
}

void SmtpRelay::tlsRefused(std::string_view why) {
    pair_.reportProblem("the SMTP server " + std::string(why) +
                        ", so nothing of the client's was sent to it");
    endWith(tlsServerLost);
}

void SmtpRelay::serverSecured() {
    if (server_ != ServerSide::securing) return;
    // A new hello: what the server said before TLS no longer counts.
    sendHello(helloVerb(), ServerSide::hello);
}

void SmtpRelay::serverTlsFailed(std::string_view /*why*/) {
    if (server_ == ServerSide::connecting || server_ == ServerSide::securing)
        pair_.sendToClient(tlsServerLost);
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void SmtpRelay::nextReplayStep() {
    switch (server_) {
        case ServerSide::greeting:
            if (startTls_) {
                sendHello(ehloCommand, ServerSide::tlsHello);
                return;
            }
            sendHello(helloVerb(), ServerSide::hello);
            return;
        case ServerSide::tlsHello:
            if (!offered_.startTls) {
                tlsRefused("does not offer STARTTLS");
                return;
            }
            pair_.sendToServer(startTlsCommand);
            server_ = ServerSide::startTls;
            return;
        case ServerSide::startTls:
            // Bytes behind the answer came in cleartext: never part of the TLS stream.
            replies_.takeRest();
            server_ = ServerSide::securing;
            pair_.secureServer();
            return;
        case ServerSide::hello:
            if (heldLogin_) {
                sendHeldAuth();
                return;
            }
            if (identity_.route == Route::token && !offered_.offersAuth(identity_.mechanism)) {
                // Greeted all the same: the client may go on with this server.
                pair_.reportProblem("the SMTP server " + serverName_ + " does not offer " +
                                    identity_.mechanism);
                const std::string refusal =
                    "504 5.5.4 The mail server does not take " + identity_.mechanism + "\r\n";
                pair_.sendToClient(refusal);
                replyCode_ = refusal.substr(0, 3);
                finishReplay();
                return;
            }
            if (!identity_.prompted.empty()) {
                // Two steps: every LOGIN server takes them, initial response or not.
                pair_.sendToServer(identity_.prompted);
                server_ = ServerSide::loginPrompt;
                return;
            }
            sendIdentification();
            return;
        case ServerSide::loginPrompt:
            pair_.sendToServer(identity_.command);
            server_ = ServerSide::identification;
            return;
        default:
            return;
    }
}

void SmtpRelay::sendHeldAuth() {
    const std::string& account = heldAccount_;
    const bool xoauth2 = offered_.offersAuth("XOAUTH2");
    if (!xoauth2 && !offered_.offersAuth("OAUTHBEARER")) {
        const std::string why = "the SMTP server " + serverName_ +
                                " offers neither XOAUTH2 nor OAUTHBEARER, so " + account +
                                " cannot be logged in to it";
        pair_.reportProblem(why);
        pair_.loginOutcome(session::LoginResult::temporaryFailure, account, why);
        endWith(noTokenNow);
        return;
    }
    // XOAUTH2 where there is a choice: the large providers' servers have always taken it.
    const auto mechanism = xoauth2 ? SaslMechanism::xoauth2 : SaslMechanism::oauthBearer;
    const std::string name(saslMechanismName(mechanism));
    const std::string response = bearerResponse(mechanism, account, token_);
    token_.clear();
    const std::string oneLine = "AUTH " + name + " " + response + std::string(lineEnd);
    tokenSent_ = oneLine.size() <= serverAuthLine;
    if (tokenSent_) {
        pair_.sendToServer(oneLine);
    } else {
        tokenResponse_ = response;
        pair_.sendToServer("AUTH " + name + std::string(lineEnd));
    }
    server_ = ServerSide::tokenAnswer;
}

void SmtpRelay::tokenReply(std::string_view line) {
    if (!inReply_) {
        inReply_ = true;
        replyCode_ = line.substr(0, 3);
        replyFirstLine_ = line;
        tokenReply_.clear();
    }
    tokenReply_.append(line);
    if (continuesReply(line)) return;
    inReply_ = false;
    if (replyCode_ == continueCode) {
        // The prompt for the response; after it, an error challenge, answered empty so
        // that the server ends the exchange.
        pair_.sendToServer(tokenSent_ ? std::string(lineEnd)
                                      : tokenResponse_ + std::string(lineEnd));
        tokenSent_ = true;
        tokenResponse_.clear();
        return;
    }
    if (!replyCode_.starts_with(positiveCode)) {
        const std::string& account = heldAccount_;
        pair_.loginOutcome(session::LoginResult::serverRefused, account, replyFirstLine_);
        pair_.reportProblem("the SMTP server " + serverName_ + " refused the token of " + account +
                            ": " + std::string(withoutLineEnd(replyFirstLine_)));
        endWith(noTokenNow);
        return;
    }
    // A device's MAIL FROM goes on the logged-in session; its answer is the client's.
    if (identity_.route == Route::sender) {
        sendIdentification();
        return;
    }
    // The client's own AUTH is answered by the server's success.
    pair_.sendToClient(tokenReply_);
    server_ = ServerSide::identification;
    finishReplay();
}

void SmtpRelay::sendIdentification() {
    if (identity_.route == Route::sender) {
        const auto fitted = fitMailLine(identity_.command, offered_);
        if (!fitted) {
            // Connected and greeted all the same: the client may go on with another sender.
            pair_.sendToClient(needsUtf8);
            replyCode_ = needsUtf8.substr(0, 3);
            finishReplay();
            return;
        }
        pair_.sendToServer(*fitted);
        identifyingMailSent_ = true;
    } else {
        pair_.sendToServer(identity_.command);
    }
    server_ = ServerSide::identification;
}

void SmtpRelay::finishReplay() {
    // A 334 asks for the password: the login's answer is the reply to the client's next line.
    const bool answered = replyCode_ != continueCode;
    if (!moving_ && answered) tellLogin();
    loginAnswerAwaited_ = !moving_ && !answered;
    if (answered && loginDecidesAll()) {
        pair_.relaying();
        pipe();
        return;
    }
    const bool positive = replyCode_.starts_with(positiveCode);
    transaction_ = identifyingMailSent_ && server_ == ServerSide::identification && positive;
    continuation_ = replyCode_ == continueCode;
    client_ = ClientSide::following;
    server_ = ServerSide::following;
    pair_.relaying();
    // Replies behind this one, in this read or a later one, are matched to what the
    // client sent in order, whichever read they came in: the same however reads fall.
    if (moving_) {
        moving_ = false;
        stream_.resume();
    } else {
        const std::string held = held_.take();
        if (!held.empty()) stream_.feed(held);
    }
}

bool SmtpRelay::loginDecidesAll() const {
    // A login decides every transaction, a plaintext server hears the client's end itself,
    // and a server that takes what the client was offered needs no MAIL line fitted.
    return identity_.route != Route::sender && serverAddress_ &&
           serverAddress_->security == accounts::Security::plain &&
           offered_.takesMailLinesAsWritten();
}

void SmtpRelay::pipe() {
    // Nothing more to look at: the pair may move the bytes on its own.
    client_ = ClientSide::piping;
    server_ = ServerSide::piping;
    // Whatever followed the reply in the same read is already the server's stream.
    const std::string rest = replies_.takeRest();
    if (!rest.empty()) pair_.sendToClient(rest);
    const std::string held = held_.take();
    if (!held.empty()) pair_.sendToServer(held);
    pair_.passThrough();
}

void SmtpRelay::tellLogin() {
    // A sender's MAIL refused is no login refused: only its routing is told.
    const bool positive = replyCode_.starts_with(positiveCode);
    const std::string account = route::shownName(routeIdentity());
    if (identity_.route == Route::sender) {
        if (positive) pair_.loginOutcome(session::LoginResult::routed, account, replyFirstLine_);
        return;
    }
    pair_.loginOutcome(positive                      ? session::LoginResult::routed
                       : replyCode_.starts_with("4") ? session::LoginResult::temporaryFailure
                                                     : session::LoginResult::serverRefused,
                       account, replyFirstLine_);
}

void SmtpRelay::serverEnded(std::string_view /*why*/) {
    if (server_ != ServerSide::following && server_ != ServerSide::piping &&
        server_ != ServerSide::none && server_ != ServerSide::closed) {
        serverLost();
        return;
    }
    // A last reply without its line end is still the server's word to the client.
    if (server_ == ServerSide::following) {
        const std::string rest = replies_.takeRest();
        if (!rest.empty()) pair_.sendToClient(rest);
    }
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void SmtpRelay::serverLost() {
    // The client is still waiting for the answer to its identifying command.
    pair_.sendToClient(identity_.route == Route::sender ? senderServerLost : loginServerLost);
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void SmtpRelay::endWith(std::string_view reply) {
    pair_.sendToClient(reply);
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
    pair_.endPair();
}

// --- after the replay: each command passed on, each reply matched to it ----------------

session::ClientBacklog SmtpRelay::clientBacklog() const {
    if (server_ == ServerSide::piping) return session::ClientBacklog::passedOn;
    const bool replaying = server_ != ServerSide::following && server_ != ServerSide::closed;
    if (moving_ || replaying || stream_.holding()) return session::ClientBacklog::held;
    if (client_ == ClientSide::following && !inReply_ && awaited_.empty() && stream_.idle())
        return session::ClientBacklog::answered;
    return session::ClientBacklog::passedOn;
}

void SmtpRelay::command(const std::string& line) {
    if (client_ == ClientSide::closed) return;  // ended by an early reply read behind the last
    followCommand(line);
    // Only once the command is accounted for: its answer may already be here.
    if (earlyReplies_) readReplies();
}

void SmtpRelay::followCommand(const std::string& line) {
    if (continuation_) {
        // A line that answers a 334 prompt (a password, say), never a command.
        continuation_ = false;
        pass(line, Awaited::reply);
        return;
    }
    const auto [verb, argument] = splitVerb(withoutLineEnd(line));
    if (equalsNoCase(verb, "MAIL")) {
        if (identity_.route == Route::sender && !transaction_) {
            routeMail(line, argument);
        } else {
            passMail(line);
        }
    } else if (equalsNoCase(verb, "DATA")) {
        // What follows is message text only once the server has said so.
        pass(line, Awaited::data);
        dataAwaited_ = true;
        stream_.stop();
    } else if (equalsNoCase(verb, "BDAT")) {
        followChunk(line, argument);
    } else if (equalsNoCase(verb, "RSET")) {
        transaction_ = false;
        pass(line, Awaited::reply);
    } else if (equalsNoCase(verb, "EHLO") || equalsNoCase(verb, "HELO")) {
        transaction_ = false;
        pass(line, equalsNoCase(verb, "EHLO") ? Awaited::ehlo : Awaited::helo);
    } else if (equalsNoCase(verb, "STARTTLS")) {
        // TLS between the client and the server would hide the commands from the relay.
        answer(noTls);
    } else {
        pass(line, Awaited::reply);
    }
}

void SmtpRelay::followChunk(const std::string& line, std::string_view argument) {
    // A server that does not take BDAT would read its chunk as commands the relay never
    // saw, and one that reads the size otherwise would end the chunk elsewhere: neither
    // gets a byte of it. A chunk answered here is still read, so that its bytes are never
    // taken for commands here either.
    const auto chunk = chunkSize(argument);
    if (!serverExtensionsShown_ || !offered_.chunking) {
        if (!chunk) {
            answer(notImplemented);
            return;
        }
        droppingChunk_ = true;
        stream_.startChunk(chunk->first);
        return;
    }
    if (!chunk) {
        answer(badSyntax);
        return;
    }
    pass(line, Awaited::reply);
    if (chunk->second) transaction_ = false;
    stream_.startChunk(chunk->first);
}

void SmtpRelay::content(std::string_view bytes) {
    if (client_ != ClientSide::closed && !droppingChunk_) pair_.sendToServer(bytes);
}

void SmtpRelay::contentEnd(bool dataText) {
    if (droppingChunk_) {
        // Answered once the chunk is read, as a server that refuses one does.
        droppingChunk_ = false;
        answer(notImplemented);
        return;
    }
    if (!dataText) return;  // a chunk was answered as its BDAT line
    transaction_ = false;
    await({Awaited::reply, {}});
    if (earlyReplies_) readReplies();
}

void SmtpRelay::overlongLine() {
    answer(lineTooLong);
    // Nothing more is read; the answers still owed come first.
    client_ = ClientSide::closed;
    if (awaited_.empty()) {
        server_ = ServerSide::closed;
        pair_.endPair();
    }
}

void SmtpRelay::pass(const std::string& line, Awaited what) {
    pair_.sendToServer(line);
    await({what, {}});
}

void SmtpRelay::await(Answer answer) {
    awaited_.push_back(std::move(answer));
    // A client that sends without reading the answers is read no further for a while.
    if (awaited_.size() >= maxAwaited) stream_.stop();
}

void SmtpRelay::passMail(const std::string& line) {
    const auto fitted = fitMailLine(line, offered_);
    if (!fitted) {
        answer(needsUtf8);
        return;
    }
    pair_.sendToServer(*fitted);
    await({Awaited::mail, {}});
    transaction_ = true;
}

void SmtpRelay::routeMail(const std::string& line, std::string_view argument) {
    const auto address = startsWithNoCase(argument, fromKeyword)
                             ? senderAddress(argument.substr(fromKeyword.size()))
                             : std::nullopt;
    if (!address) {
        passMail(line);  // the server's own syntax error
        return;
    }
    // Nothing behind this MAIL is read until its sender has been looked up.
    stream_.stop();
    router_->lookUp({route::Protocol::smtp, route::NameKind::sender, std::string(*address), "MAIL",
                     std::nullopt},
                    [this, line, address = std::string(*address)](const route::Answer& server) {
                        mailRouted(line, address, server);
                        if (client_ != ClientSide::closed && !moving_ && !dataAwaited_ &&
                            awaited_.size() < maxAwaited)
                            stream_.resume();
                        if (earlyReplies_) readReplies();
                    });
}

void SmtpRelay::mailRouted(const std::string& line, const std::string& address,
                           const route::Answer& server) {
    if (!server) {
        answer(unknownSender);
        return;
    }
    if (server == serverAddress_) {
        passMail(line);
        return;
    }
    // Another account's transaction: its own server, once this one owes nothing more.
    identity_ = {Route::sender, address, line, std::nullopt};
    moving_ = true;
    stream_.stop();
    if (awaited_.empty()) moveServer();
}

void SmtpRelay::moveServer() {
    // The client read what the server left behind offered, not what the next one does.
    serverExtensionsShown_ = false;
    pair_.identified(identity_.lookupKey);
    server_ = ServerSide::dialling;
    router_->connect(routeIdentity(), [this](const route::Answer& found) { linkUp(found); });
}

void SmtpRelay::answer(std::string_view text) {
    if (awaited_.empty()) {
        pair_.sendToClient(text);
        return;
    }
    await({Awaited::local, std::string(text)});
}

void SmtpRelay::followedReply(std::string_view line) {
    if (!inReply_) {
        inReply_ = true;
        replyCode_ = line.substr(0, 3);
        replyFirstLine_ = line;
        if (!awaited_.empty() && awaited_.front().what == Awaited::ehlo &&
            replyCode_.starts_with(positiveCode))
            offered_ = {};
    }
    if (!awaited_.empty() && awaited_.front().what == Awaited::ehlo &&
        replyCode_.starts_with(positiveCode))
        offered_.noteReplyLine(line);
    pair_.sendToClient(line);
    if (continuesReply(line)) return;
    inReply_ = false;
    replyDone(replyCode_);
}

void SmtpRelay::replyDone(std::string_view code) {
    const Awaited what = awaited_.front().what;
    awaited_.pop_front();
    const bool positive = code.starts_with(positiveCode);
    continuation_ = code == continueCode;
    if (loginAnswerAwaited_ && !continuation_) {
        loginAnswerAwaited_ = false;
        tellLogin();
        // The password behind the server's prompt taken, with nothing else under way.
        if (positive && awaited_.empty() && stream_.atRest() && !earlyReplies_ &&
            client_ == ClientSide::following && loginDecidesAll()) {
            pipe();
            return;
        }
    }
    if (what == Awaited::mail && !positive) transaction_ = false;
    if (what == Awaited::helo && positive) offered_ = {};
    if (what == Awaited::ehlo && positive) serverExtensionsShown_ = true;
    while (!awaited_.empty() && awaited_.front().what == Awaited::local) {
        pair_.sendToClient(awaited_.front().text);
        awaited_.pop_front();
    }
    if (client_ == ClientSide::closed) {
        // An overlong line: once the answers owed have gone, so does the pair.
        if (awaited_.empty()) {
            server_ = ServerSide::closed;
            pair_.endPair();
        }
        return;
    }
    if (what == Awaited::data) {
        dataAwaited_ = false;
        if (code == dataGoAheadCode) stream_.startDataText();
    }
    if (moving_) {
        if (awaited_.empty() && server_ == ServerSide::following) moveServer();
    } else if (!dataAwaited_ && awaited_.size() < maxAwaited) {
        stream_.resume();
    }
}

}  // namespace postwick::relay
