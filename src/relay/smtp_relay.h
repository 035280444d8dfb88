// The SMTP conversation of one pair. Towards the local mail program it plays the server
// until the account is known, by the sender of MAIL FROM or by the user of AUTH LOGIN or
// AUTH PLAIN; towards the account's real server it then plays the client, replaying the
// identification, and from the reply to it on copies both ways unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_directory.h"
#include "net/conversation.h"
#include "relay/held_bytes.h"
#include "relay/line_reader.h"

namespace postwick::relay {

class SmtpRelay final : public net::Conversation {
  public:
    SmtpRelay(net::PairActions& pair, const accounts::AccountDirectory& accounts);

    void clientAccepted() override;
    void clientData(std::string_view block) override;
    void serverConnected() override;
    void serverSecured() override;
    void serverData(std::string_view block) override;
    void serverEnded(std::string_view why) override;
    void serverTlsFailed(std::string_view why) override;

  private:
    enum class ClientSide {
        commands,     // answered here, line by line
        loginPrompt,  // the next line is the Base64 user name of AUTH LOGIN
        plainPrompt,  // the next line is the Base64 message of AUTH PLAIN
        holding,      // identified: kept until the replay is over
        piping,
        closed,
    };
    enum class ServerSide {
        none,
        dialling,
        connecting,
        greeting,
        tlsHello,        // the reply to the EHLO that asks whether STARTTLS is offered
        startTls,        // the reply to STARTTLS
        securing,        // the server agreed; the TLS handshake runs
        hello,           // the reply to HELO or EHLO
        loginPrompt,     // the reply to AUTH LOGIN
        identification,  // the reply the client waits for: passed on
        piping,
        closed,
    };
    enum class Route { sender, login, plain };

    struct Identity {
        Route route = Route::sender;
        std::string lookupKey;  // sender address, Base64 user name, or plain user name
        std::string command;    // what the server gets as the identifying command
    };

    // After endPair() nothing of this object is touched: the pair may go with it.
    void readCommands();
    bool command(const std::string& line);  // false once the pair has been ended
    void mailFrom(const std::string& line, std::string_view argument);
    void auth(std::string_view argument);
    void plainResponse(std::string_view base64);
    void identify(Route route, std::string lookupKey, std::string command);
    void linkUp();
    std::optional<accounts::ServerAddress> lookUp() const;
    void refuseIdentity();
    // The name the client gave, for the log: a login decoded, never its Base64 line.
    std::string accountName() const;

    void replyLine(std::string_view line);
    void nextReplayStep();
    void finishReplay();
    void serverLost();
    void sendHello(std::string_view verb, ServerSide next);
    void tlsRefused(std::string_view why);

    void endWith(std::string_view reply);

    net::PairActions& pair_;
    const accounts::AccountDirectory& accounts_;
    ClientSide client_ = ClientSide::commands;
    ServerSide server_ = ServerSide::none;
    LineReader commands_;
    LineReader replies_;
    Identity identity_;
    HeldBytes held_;          // client bytes behind the identifying command
    bool inReply_ = false;    // inside a multi-line reply
    bool passReply_ = false;  // the current reply goes to the client
    bool inInetConnect_ = false;
    bool startTls_ = false;        // the account's server wants STARTTLS before anything
    bool offersStartTls_ = false;  // its EHLO reply named STARTTLS
};

}  // namespace postwick::relay
