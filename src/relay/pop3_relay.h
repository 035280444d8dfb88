// The POP3 conversation of one pair: answers the client until it names its account with
// USER, or with AUTH PLAIN or AUTH LOGIN by the authentication identity; connects to that
// account's server, swallows the server's greeting, replays the USER line (or the SASL
// exchange, or USER and PASS where the server does not offer the mechanism) and from the
// server's answer on copies every block both ways unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_directory.h"
#include "relay/held_bytes.h"
#include "relay/line_reader.h"
#include "relay/pop3_answers.h"
#include "relay/sasl_dialogue.h"
#include "route/held_logins.h"
#include "route/router.h"
#include "session/conversation.h"

namespace postwick::relay {

class Pop3Relay final : public session::Conversation {
  public:
    // `held`: the accounts whose server login is Postwick's own (a local password here).
    Pop3Relay(session::Session& pair, const accounts::AccountDirectory& accounts,
              route::HeldLogins* held = nullptr);

    void clientAccepted() override;
    void clientData(std::string_view block) override;
    void clientClosed() override;
    void clientSecured() override;

    void serverConnected() override;
    void serverSecured() override;
    void serverData(std::string_view block) override;
    void serverEnded(std::string_view why) override;
    session::ClientBacklog clientBacklog() const override;
    bool sentMoreThanItsName() const override { return !held_.empty(); }
    void serverTlsFailed(std::string_view why) override;

  private:
    enum class ClientSide {
        commands,    // not identified: read as lines and answered here
        securing,    // STLS answered; the TLS handshake runs
        saslPrompt,  // the next line answers a prompt of the AUTH exchange
        holding,     // identified: kept until the USER line has been replayed
        piping,      // copied to the server unchanged
        closed,      // the pair is ending: nothing more is read
    };
    enum class ServerSide {
        none,        // no account yet
        dialling,    // waiting for the outside link
        connecting,  // connection to the account's server under way
        greeting,    // connected, the greeting line not complete yet
        stls,        // STLS sent; its answer not complete yet
        securing,    // the server agreed; the TLS handshake runs
        capa,        // CAPA sent, to see whether the server offers the client's mechanism
        saslStep,    // an AUTH or the answer to one of its prompts sent; a "+ " goes on
        userStep,    // USER sent in place of SASL; PASS follows its +OK
        tokenStep,   // a held login's AUTH sent: its prompt, error challenge or answer
        relaying,    // copied to the client unchanged
        closed,
    };

    void readCommands();
    void command(std::string_view line);
    void auth(std::string_view argument);
    void saslStep(SaslDialogue::Step step);
    // `password` when the name came with one in an AUTH exchange.
    void identify(std::string_view userName,
                  std::optional<std::string_view> password = std::nullopt);
    void startTls();
    std::string capabilities() const;
    bool replaying() const;  // lines of the server's are read one by one
    void capaLine(std::string_view line);
    void saslOrUser(bool offered);
    void finalCommand(const std::string& command);
    void linkUp(const route::Answer& server);
    // A held login: the local password checked and the token got before the server.
    void connectHeld(const std::string& userName, const std::string& password,
                     std::string_view mechanism);
    void heldAuth();
    void tokenLine(std::string_view line);
    void serverLine(std::string_view line);
    void replay();
    void finish(std::string_view reply);
    // Once relaying: the server's answers up to the one to the login, which is told.
    void followLogin(std::string_view block);
    void stopFollowingLogin();

    session::Session& pair_;
    std::unique_ptr<route::Router> router_;
    ClientSide client_ = ClientSide::commands;
    ServerSide server_ = ServerSide::none;
    std::string userName_;                // exactly as the client wrote it
    std::string serverName_;              // host:port, for the log
    bool startTls_ = false;               // the account's server wants STLS first
    bool awaitingUserAnswer_ = false;     // USER replayed, no answer from the server yet
    bool followingLogin_ = false;         // the answer to the login not seen yet
    bool userAnswerFirst_ = false;        // the next answer is USER's, and PASS's follows
    std::string loginLine_;               // the server's line under way meanwhile
    std::optional<SaslDialogue> sasl_;    // identified by AUTH
    bool inCapa_ = false;                 // past the +OK of the server's CAPA answer
    bool offersMechanism_ = false;        // a SASL line of it names the client's mechanism
    int loginPrompts_ = 0;                // LOGIN prompts of the server answered so far
    std::optional<LineReader> commands_;  // only until identified
    std::optional<LineReader> greeting_;  // only until the replay
    HeldBytes held_;                      // client bytes not passed on yet
    bool passedThrough_ = false;          // the pair moves the bytes itself
    Pop3Answers answers_;                 // what the client still waits for, once relaying
    bool identifying_ = false;            // inside the router's identify(): it may answer now
    bool heldLogin_ = false;              // the server login is Postwick's own
    bool passAwaited_ = false;            // a held account's USER answered: PASS is checked here
    std::string token_;                   // a held login's access token, until it is sent
    std::string tokenResponse_;           // the bearer mechanism's response to the server
    bool tokenSent_ = false;
    bool offersXoauth2_ = false;  // by the server's CAPA
    bool offersOauthBearer_ = false;
};

}  // namespace postwick::relay
