#include "smtp_relay.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "accounts/base64.h"

namespace postwick::relay {
namespace {

// Command lines: 512 octets with their end (RFC 5321). AUTH lines and the answers to a
// 334 prompt may be longer (RFC 4954), since they carry Base64 credentials.
constexpr std::size_t maxCommandLine = 512;
constexpr std::size_t maxAuthLine = 12288;
// Reply lines are 512 octets too; the slack is for servers that are generous with text.
constexpr std::size_t maxReplyLine = 4096;

constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view greetingCode = "220 ";
constexpr std::string_view ehloFirstCode = "250-";
// LOGIN is also shown the old way, for clients that only read "AUTH=".
constexpr std::string_view ehloAuthLines =
    "250-AUTH=LOGIN\r\n"
    "250 AUTH LOGIN PLAIN\r\n";
constexpr std::string_view okReply = "250 OK\r\n";
constexpr std::string_view userNamePrompt = "334 VXNlcm5hbWU6\r\n";
constexpr std::string_view emptyPrompt = "334 \r\n";
constexpr std::string_view goodbye = "221 Bye\r\n";
constexpr std::string_view identifyFirst = "503 Need MAIL FROM or AUTH first\r\n";
constexpr std::string_view noTls = "454 TLS not available\r\n";
constexpr std::string_view notImplemented = "502 Command not implemented\r\n";
constexpr std::string_view unknownMechanism = "504 Unrecognized authentication type\r\n";
constexpr std::string_view authCancelled = "501 Authentication cancelled\r\n";
constexpr std::string_view badSyntax = "501 Syntax error in parameters\r\n";
constexpr std::string_view unknownSender = "550 Unknown sender\r\n";
constexpr std::string_view unknownLogin = "535 Unknown user\r\n";
constexpr std::string_view lineTooLong = "500 Line too long\r\n";
constexpr std::string_view senderServerLost = "451 Mail server not available\r\n";
constexpr std::string_view loginServerLost = "454 Mail server not available\r\n";
constexpr std::string_view tlsServerLost = "454 4.7.0 No secure connection to the mail server\r\n";

constexpr std::string_view heloCommand = "HELO ";
constexpr std::string_view ehloCommand = "EHLO ";
constexpr std::string_view authLoginCommand = "AUTH LOGIN\r\n";
constexpr std::string_view startTlsCommand = "STARTTLS\r\n";
constexpr std::string_view startTlsKeyword = "STARTTLS";
constexpr std::string_view authPlainCommand = "AUTH PLAIN ";
constexpr std::string_view fromKeyword = "FROM:";
constexpr std::string_view authKeyword = "AUTH ";
constexpr std::string_view cancel = "*";
constexpr std::string_view emptyResponse = "=";

// Replies that the relay waits for before the next replayed command; any other reply
// ends the replay and answers the client's identifying command.
constexpr std::string_view positiveCode = "2";
constexpr std::string_view continueCode = "334";
constexpr std::string_view readyForTlsCode = "220";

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

// The authentication identity of an AUTH PLAIN message: authzid NUL authcid NUL passwd
// (RFC 4616), none of which may hold a NUL; nullopt for anything else.
std::optional<std::string> plainIdentity(std::string_view base64) {
    const auto message = accounts::base64Decode(base64);
    if (!message) return std::nullopt;
    const auto first = message->find('\0');
    if (first == std::string::npos) return std::nullopt;
    const auto second = message->find('\0', first + 1);
    if (second == std::string::npos || message->find('\0', second + 1) != std::string::npos)
        return std::nullopt;
    if (second == first + 1) return std::nullopt;
    return message->substr(first + 1, second - first - 1);
}

bool continuesReply(std::string_view line) {
    return line.size() > 3 && line[3] == '-';
}

}  // namespace

SmtpRelay::SmtpRelay(net::PairActions& pair, const accounts::AccountDirectory& accounts)
    : pair_(pair),
      accounts_(accounts),
      commands_(maxAuthLine),
      replies_(maxReplyLine),
      held_(pair) {}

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
        case ClientSide::holding:
            held_.add(block);
            pair_.rearmIdle();
            return;
        case ClientSide::commands:
        case ClientSide::loginPrompt:
        case ClientSide::plainPrompt:
            commands_.append(block);
            readCommands();
            return;
        case ClientSide::closed:
            return;
    }
}

void SmtpRelay::readCommands() {
    while (client_ == ClientSide::commands || client_ == ClientSide::loginPrompt ||
           client_ == ClientSide::plainPrompt) {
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
        if (!command(*line)) return;
        if (client_ != ClientSide::holding) continue;

        // Whatever the client sent behind its identifying command belongs to the server.
        held_.add(commands_.takeRest());
        inInetConnect_ = true;
        pair_.inetConnect([this] { linkUp(); });
        inInetConnect_ = false;
        // A link that came up at once and an account that vanished meanwhile put the
        // client back to commands; then its held lines are read here.
    }
}

bool SmtpRelay::command(const std::string& line) {
    const std::string_view text = withoutLineEnd(line);
    if (client_ == ClientSide::loginPrompt || client_ == ClientSide::plainPrompt) {
        const bool login = client_ == ClientSide::loginPrompt;
        client_ = ClientSide::commands;
        if (trimBlanks(text) == cancel) {
            pair_.sendToClient(authCancelled);
        } else if (login) {
            identify(Route::login, line, line);
        } else {
            plainResponse(trimBlanks(text));
        }
        return true;
    }

    const auto [verb, argument] = splitVerb(text);
    if (equalsNoCase(verb, "EHLO")) {
        std::string reply(ehloFirstCode);
        reply.append(pair_.localHostName()).append(lineEnd).append(ehloAuthLines);
        pair_.sendToClient(reply);
    } else if (equalsNoCase(verb, "HELO") || equalsNoCase(verb, "NOOP") ||
               equalsNoCase(verb, "RSET")) {
        pair_.sendToClient(okReply);
    } else if (equalsNoCase(verb, "MAIL")) {
        mailFrom(line, argument);
    } else if (equalsNoCase(verb, "AUTH")) {
        auth(argument);
    } else if (equalsNoCase(verb, "RCPT") || equalsNoCase(verb, "DATA")) {
        pair_.sendToClient(identifyFirst);
    } else if (equalsNoCase(verb, "STARTTLS")) {
        pair_.sendToClient(noTls);
    } else if (equalsNoCase(verb, "QUIT")) {
        endWith(goodbye);
        return false;
    } else {
        pair_.sendToClient(notImplemented);
    }
    return true;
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
    const auto [mechanism, initial] = splitVerb(argument);
    if (mechanism.empty()) {
        pair_.sendToClient(badSyntax);
    } else if (equalsNoCase(mechanism, "LOGIN")) {
        if (initial.empty()) {
            pair_.sendToClient(userNamePrompt);
            client_ = ClientSide::loginPrompt;
            return;
        }
        std::string userName(initial == emptyResponse ? std::string_view() : initial);
        std::string userLine = userName + std::string(lineEnd);
        identify(Route::login, std::move(userName), std::move(userLine));
    } else if (equalsNoCase(mechanism, "PLAIN")) {
        if (initial.empty()) {
            pair_.sendToClient(emptyPrompt);
            client_ = ClientSide::plainPrompt;
            return;
        }
        plainResponse(initial);
    } else {
        pair_.sendToClient(unknownMechanism);
    }
}

void SmtpRelay::plainResponse(std::string_view base64) {
    auto userName = plainIdentity(base64);
    if (!userName) {
        pair_.sendToClient(badSyntax);
        return;
    }
    std::string command(authPlainCommand);
    command.append(base64).append(lineEnd);
    identify(Route::plain, std::move(*userName), std::move(command));
}

void SmtpRelay::identify(Route route, std::string lookupKey, std::string command) {
    identity_ = {route, std::move(lookupKey), std::move(command)};
    if (!lookUp()) {
        refuseIdentity();
        return;
    }
    pair_.identified(accountName());
    client_ = ClientSide::holding;
    server_ = ServerSide::dialling;
}

void SmtpRelay::linkUp() {
    if (server_ != ServerSide::dialling) return;
    // The file is read anew: an account removed during the dial is gone.
    const auto server = lookUp();
    if (server) {
        server_ = ServerSide::connecting;
        startTls_ = server->security == accounts::Security::startTls;
        pair_.connectServer(server->host, server->port,
                            server->security == accounts::Security::implicitTls);
        return;
    }
    refuseIdentity();
    client_ = ClientSide::commands;
    server_ = ServerSide::none;
    commands_.append(held_.take());
    if (!inInetConnect_) readCommands();
}

std::optional<accounts::ServerAddress> SmtpRelay::lookUp() const {
    switch (identity_.route) {
        case Route::sender:
            return accounts_.smtpServerForSender(identity_.lookupKey);
        case Route::login:
            return accounts_.smtpServerForLogin(identity_.lookupKey);
        case Route::plain:
            return accounts_.smtpServerForUser(identity_.lookupKey);
    }
    return std::nullopt;
}

std::string SmtpRelay::accountName() const {
    if (identity_.route != Route::login) return identity_.lookupKey;
    // The user name, never the Base64 line itself.
    const auto name = accounts::base64Decode(trimBlanks(withoutLineEnd(identity_.lookupKey)));
    return name ? *name : "with an undecodable login";
}

void SmtpRelay::refuseIdentity() {
    pair_.unknownAccount(accountName());
    pair_.sendToClient(identity_.route == Route::sender ? unknownSender : unknownLogin);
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
        server_ == ServerSide::securing)
        return;
    pair_.rearmIdle();
    replies_.append(block);
    while (server_ != ServerSide::piping && server_ != ServerSide::closed &&
           server_ != ServerSide::securing) {
        const auto line = replies_.nextLine();
        if (!line) {
            if (replies_.overlong()) {
                serverLost();
                pair_.endPair();
            }
            return;
        }
        replyLine(*line);
    }
}

void SmtpRelay::replyLine(std::string_view line) {
    // All lines of a reply share its code, so the first one decides where the reply goes.
    // Until TLS is up on a STARTTLS account, nothing of the server's reaches the client,
    // and a refusal ends the pair: the client must never go on in the clear.
    const bool securing = server_ == ServerSide::tlsHello || server_ == ServerSide::startTls ||
                          (startTls_ && server_ == ServerSide::greeting);
    if (!inReply_) {
        inReply_ = true;
        const std::string_view expected = server_ == ServerSide::loginPrompt ? continueCode
                                          : server_ == ServerSide::startTls  ? readyForTlsCode
                                                                             : positiveCode;
        passReply_ = server_ == ServerSide::identification || !line.starts_with(expected);
    }
    if (server_ == ServerSide::tlsHello && line.size() > 4 &&
        startsWithNoCase(line.substr(4), startTlsKeyword)) {
        const auto after = withoutLineEnd(line.substr(4)).substr(startTlsKeyword.size());
        offersStartTls_ = offersStartTls_ || after.empty() || after.front() == ' ';
    }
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
    // A new EHLO: what the server said before TLS no longer counts.
    sendHello(ehloCommand, ServerSide::hello);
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
            sendHello(identity_.route == Route::sender ? heloCommand : ehloCommand,
                      ServerSide::hello);
            return;
        case ServerSide::tlsHello:
            if (!offersStartTls_) {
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
            if (identity_.route == Route::login) {
                // Two steps, which every LOGIN server takes, initial response or not.
                pair_.sendToServer(authLoginCommand);
                server_ = ServerSide::loginPrompt;
                return;
            }
            pair_.sendToServer(identity_.command);
            server_ = ServerSide::identification;
            return;
        case ServerSide::loginPrompt:
            pair_.sendToServer(identity_.command);
            server_ = ServerSide::identification;
            return;
        default:
            return;
    }
}

void SmtpRelay::finishReplay() {
    client_ = ClientSide::piping;
    server_ = ServerSide::piping;
    pair_.relaying();
    // Whatever followed the reply in the same read is already the server's stream.
    const std::string rest = replies_.takeRest();
    if (!rest.empty()) pair_.sendToClient(rest);
    const std::string held = held_.take();
    if (!held.empty()) pair_.sendToServer(held);
    // A login decides every transaction of the session: nothing more to look at.
    if (identity_.route != Route::sender) pair_.passThrough();
}

void SmtpRelay::serverEnded(std::string_view /*why*/) {
    if (server_ != ServerSide::piping && server_ != ServerSide::none &&
        server_ != ServerSide::closed) {
        serverLost();
        return;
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

}  // namespace postwick::relay
