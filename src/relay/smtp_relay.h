// The SMTP conversation of one pair. Towards the local mail program it plays the server
// until the account is known, by the sender of MAIL FROM or by the user of AUTH LOGIN or
// AUTH PLAIN; towards the account's real server it then plays the client, replaying the
// identification. From the reply to it on, commands and replies pass as they came, but
// the relay still follows where each command and each message text ends: a MAIL line is
// fitted to what the server offers, and on the sender route every transaction goes to the
// server of its own sender.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_directory.h"
#include "relay/held_bytes.h"
#include "relay/line_reader.h"
#include "relay/sasl_dialogue.h"
#include "relay/smtp_client_stream.h"
#include "relay/smtp_extensions.h"
#include "route/held_logins.h"
#include "route/router.h"
#include "session/conversation.h"

namespace postwick::relay {

class SmtpRelay final : public session::Conversation, private SmtpClientStream::Sink {
  public:
    // `held`: the accounts whose server login is Postwick's own (a local password here).
    SmtpRelay(session::Session& pair, const accounts::AccountDirectory& accounts,
              route::HeldLogins* held = nullptr);

    void clientAccepted() override;
    void clientData(std::string_view block) override;
    void clientSecured() override;
    void serverConnected() override;
    void serverSecured() override;
    void serverData(std::string_view block) override;
    void serverEnded(std::string_view why) override;
    void serverTlsFailed(std::string_view why) override;
    session::ClientBacklog clientBacklog() const override;
    bool sentMoreThanItsName() const override { return !held_.empty(); }

  private:
    enum class ClientSide {
        commands,    // answered here, line by line
        saslPrompt,  // the next line answers a prompt of the AUTH exchange
        securing,    // STARTTLS answered; the TLS handshake runs
        holding,     // identified: kept until the replay is over
        following,   // passed on, its commands and message texts followed
        piping,      // passed on as it comes: a login's session with a plaintext server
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
        tokenAnswer,     // a held login's AUTH: its prompt, error challenge or answer
        identification,  // the reply the client waits for: passed on
        following,       // replies passed on, each matched to what it answers
        piping,          // copied as it comes
        closed,
    };
    enum class Route { sender, login, plain, token };

    struct Identity {
        Route route = Route::sender;
        std::string lookupKey;  // sender address, Base64 user name, or plain user name
        std::string command;    // what the server gets as the identifying command
        // The password that came with the name (PLAIN): for whether the log may show it.
        std::optional<std::string> password;
        // Sent before `command`, which then answers the server's 334: AUTH LOGIN, or the
        // AUTH of a token too long for one line.
        std::string prompted = {};
        std::string mechanism = {};  // of a token: the server must offer it
    };

    // What the next reply the client gets answers, in order.
    enum class Awaited { reply, mail, data, helo, ehlo, local };
    struct Answer {
        Awaited what;
        std::string text;  // for a local answer
    };

    // After endPair() nothing of this object is touched: the pair may go with it.
    void readCommands();
    bool localCommand(const std::string& line);  // false once the pair has been ended
    std::string ehloReply() const;
    void startTls(std::string_view argument);
    void mailFrom(const std::string& line, std::string_view argument);
    void auth(std::string_view argument);
    // `line`: the client's whole line that answered a prompt; empty after AUTH itself.
    void saslStep(SaslDialogue::Step step, const std::string& line);
    void identify(Route route, std::string lookupKey, std::string command,
                  std::optional<std::string> password = std::nullopt);
    route::Identity routeIdentity() const;
    void identified(const route::Answer& server);
    void linkUp(const route::Answer& server);
    // A held login: the local password checked and the token got before the server.
    void connectHeld();
    void sendHeldAuth();
    void tokenReply(std::string_view line);
    // The identifying command refused; the client's held lines are read as commands again.
    void backToCommands(const route::Answer& lookup);
    void refuseIdentity(const route::Answer& lookup);

    void readReplies();
    void replyLine(std::string_view line);
    void nextReplayStep();
    void sendIdentification();
    void finishReplay();
    // How the identifying command was answered, for the log and the metrics.
    void tellLogin();
    // Whether the login's server needs nothing of the client's looked at.
    bool loginDecidesAll() const;
    void pipe();
    void serverLost();
    void sendHello(std::string_view verb, ServerSide next);
    std::string_view helloVerb() const;
    void tlsRefused(std::string_view why);

    // SmtpClientStream::Sink: the identified client's commands and message texts.
    void command(const std::string& line) override;
    void content(std::string_view bytes) override;
    void contentEnd(bool dataText) override;
    void overlongLine() override;

    void followCommand(const std::string& line);
    void followChunk(const std::string& line, std::string_view argument);
    void followedReply(std::string_view line);
    void replyDone(std::string_view code);
    void pass(const std::string& line, Awaited what);
    void await(Answer answer);
    void passMail(const std::string& line);
    void routeMail(const std::string& line, std::string_view argument);
    void mailRouted(const std::string& line, const std::string& address,
                    const route::Answer& server);
    void answer(std::string_view text);
    void moveServer();

    void endWith(std::string_view reply);

    session::Session& pair_;
    std::unique_ptr<route::Router> router_;
    ClientSide client_ = ClientSide::commands;
    ServerSide server_ = ServerSide::none;
    LineReader commands_;
    LineReader replies_;
    Identity identity_;
    std::optional<SaslDialogue> sasl_;  // the AUTH exchange under way, or the last one
    HeldBytes held_;                    // client bytes behind the identifying command
    SmtpClientStream stream_;
    SmtpExtensions offered_;                                // by the server's last EHLO reply
    std::optional<accounts::ServerAddress> serverAddress_;  // where the pair is connected
    std::string serverName_;                                // host:port, for the log
    std::deque<Answer> awaited_;
    std::string replyCode_;            // of the reply under way
    std::string replyFirstLine_;       // of the reply under way, for the login's outcome
    bool loginAnswerAwaited_ = false;  // the server asked for the password; no answer yet
    bool inReply_ = false;             // inside a multi-line reply
    bool passReply_ = false;           // the current reply goes to the client
    bool inRouter_ = false;    // inside the router's identify(): its answer may come at once
    bool clientEhlo_ = false;  // the client said EHLO rather than HELO
    bool startTls_ = false;    // the account's server wants STARTTLS before anything
    bool identifyingMailSent_ = false;
    bool transaction_ = false;   // a MAIL has been passed on and its transaction is open
    bool continuation_ = false;  // the next client line answers a 334
    bool moving_ = false;        // the session goes to another sender's server
    bool dataAwaited_ = false;   // DATA passed on, its answer not there yet
    bool earlyReplies_ = false;  // replies_ holds replies that came before their commands
    // The client read this server's own EHLO reply, so it may use what offered_ names.
    bool serverExtensionsShown_ = false;
    bool droppingChunk_ = false;      // a BDAT answered here: its chunk goes nowhere
    bool heldLogin_ = false;          // the server login is Postwick's own
    bool heldPasswordAsked_ = false;  // AUTH LOGIN: the password is asked for here
    bool heldPasswordTaken_ = false;  // and has come: the login goes on with it
    std::string token_;               // a held login's access token, until it is sent
    std::string heldAccount_;         // whose token it is
    std::string tokenResponse_;       // its response, where it follows the server's 334
    std::string tokenReply_;          // the server's reply to it, while it comes
    bool tokenSent_ = false;
};

}  // namespace postwick::relay
