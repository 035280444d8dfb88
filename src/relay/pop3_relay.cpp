#include "pop3_relay.h"

#include <cstddef>

namespace postwick::relay {
namespace {

// Commands may be 255 octets (RFC 2449); the slack covers clients that pad.
constexpr std::size_t maxCommandLine = 512;
// A greeting is one short line; the bound only stops a server that never ends it.
constexpr std::size_t maxGreetingLine = 4096;

constexpr std::string_view greeting = "+OK 250\r\n";
// No SASL, STLS or PIPELINING: they cannot be promised before the server is known.
constexpr std::string_view capabilities =
    "+OK capability list follows\r\n"
    "USER\r\n"
    "UIDL\r\n"
    "TOP\r\n"
    ".\r\n";
constexpr std::string_view goodbye = "+OK bye\r\n";
constexpr std::string_view userFirst = "-ERR send USER first\r\n";
constexpr std::string_view nameMissing = "-ERR user name missing\r\n";
constexpr std::string_view lineTooLong = "-ERR line too long\r\n";
constexpr std::string_view unknownUser = "-ERR unknown user\r\n";
constexpr std::string_view serverUnavailable = "-ERR mail server not available\r\n";
constexpr std::string_view tlsUnavailable = "-ERR no secure connection to the mail server\r\n";
constexpr std::string_view stlsCommand = "STLS\r\n";

constexpr std::string_view userKeyword = "USER";
constexpr std::string_view positive = "+OK";
constexpr std::string_view negative = "-ERR";
constexpr std::string_view lineEnd = "\r\n";

}  // namespace

Pop3Relay::Pop3Relay(net::PairActions& pair, const accounts::AccountDirectory& accounts)
    : pair_(pair), accounts_(accounts), commands_(std::in_place, maxCommandLine), held_(pair) {}

void Pop3Relay::clientAccepted() {
    pair_.sendToClient(greeting);
}

void Pop3Relay::clientData(std::string_view block) {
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
            commands_->append(block);
            readCommands();
            return;
        case ClientSide::closed:
            return;
    }
}

void Pop3Relay::clientClosed() {
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void Pop3Relay::readCommands() {
    while (client_ == ClientSide::commands) {
        const auto line = commands_->nextLine();
        if (!line) {
            if (commands_->overlong()) finish(lineTooLong);
            return;
        }
        command(withoutLineEnd(*line));
    }
}

void Pop3Relay::command(std::string_view line) {
    const std::string_view keyword = line.substr(0, line.find(' '));
    if (equalsNoCase(keyword, userKeyword)) {
        // The name is everything after the one blank, blanks of its own included.
        if (keyword.size() == line.size()) {
            pair_.sendToClient(nameMissing);
        } else {
            identify(line.substr(keyword.size() + 1));
        }
    } else if (equalsNoCase(keyword, "CAPA")) {
        pair_.sendToClient(capabilities);
    } else if (equalsNoCase(keyword, "QUIT")) {
        finish(goodbye);
    } else {
        pair_.sendToClient(userFirst);
    }
}

void Pop3Relay::identify(std::string_view userName) {
    if (!accounts_.popServer(userName)) {
        pair_.unknownAccount(userName);
        finish(unknownUser);
        return;
    }
    userName_ = userName;
    pair_.identified(userName_);
    client_ = ClientSide::holding;
    // Commands pipelined behind USER belong to the server, after the replayed line.
    held_.add(commands_->takeRest());
    commands_.reset();
    server_ = ServerSide::dialling;
    pair_.inetConnect([this] { linkUp(); });
}

void Pop3Relay::linkUp() {
    if (server_ != ServerSide::dialling) return;
    // The file is read anew: an account removed during the dial is gone.
    const auto server = accounts_.popServer(userName_);
    if (!server) {
        pair_.unknownAccount(userName_);
        finish(unknownUser);
        return;
    }
    server_ = ServerSide::connecting;
    startTls_ = server->security == accounts::Security::startTls;
    pair_.connectServer(server->host, server->port,
                        server->security == accounts::Security::implicitTls);
}

void Pop3Relay::serverConnected() {
    if (server_ != ServerSide::connecting) return;
    server_ = ServerSide::greeting;
    greeting_.emplace(maxGreetingLine);
}

void Pop3Relay::serverData(std::string_view block) {
    if (server_ == ServerSide::relaying) {
        // The first answer after the replayed USER: the server is there, from now on a pipe.
        if (awaitingUserAnswer_) {
            awaitingUserAnswer_ = false;
            pair_.relaying();
            pair_.sendToClient(block);
            pair_.rearmIdle();
            pair_.passThrough();
            return;
        }
        pair_.sendToClient(block);
        pair_.rearmIdle();
        return;
    }
    if (server_ != ServerSide::greeting && server_ != ServerSide::stls) return;
    pair_.rearmIdle();
    greeting_->append(block);
    // Lines in order, however the reads cut them: a server may answer STLS at once.
    while (server_ == ServerSide::greeting || server_ == ServerSide::stls) {
        const auto line = greeting_->nextLine();
        if (!line) {
            if (greeting_->overlong()) finish(serverUnavailable);
            return;
        }
        serverLine(*line);
    }
}

void Pop3Relay::serverLine(std::string_view line) {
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
    if (server_ == ServerSide::connecting || server_ == ServerSide::greeting ||
        server_ == ServerSide::stls || server_ == ServerSide::securing || awaitingUserAnswer_)
        pair_.sendToClient(serverUnavailable);
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
}

void Pop3Relay::replay() {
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

    pair_.sendToServer(user);
    if (!held.empty()) pair_.sendToServer(held);
    if (!rest.empty()) serverData(rest);
}

void Pop3Relay::finish(std::string_view reply) {
    pair_.sendToClient(reply);
    client_ = ClientSide::closed;
    server_ = ServerSide::closed;
    pair_.endPair();
}

}  // namespace postwick::relay
