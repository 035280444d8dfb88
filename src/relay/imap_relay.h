// The IMAP conversation of one pair: answers the client until it logs in (LOGIN, or
// AUTHENTICATE PLAIN or LOGIN), connects to that account's server, reads the server's
// greeting without passing it on, STARTTLS towards the client where the pair offers it;
// then replays the login command under the client's own tag
// and from then on copies every block both ways unchanged.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_directory.h"
#include "relay/held_bytes.h"
#include "relay/imap_command.h"
#include "relay/line_reader.h"
#include "relay/sasl_dialogue.h"
#include "route/held_logins.h"
#include "route/router.h"
#include "session/conversation.h"

namespace postwick::relay {

class ImapRelay final : public session::Conversation {
  public:
    // `held`: the accounts whose server login is Postwick's own (a local password here).
    ImapRelay(session::Session& pair, const accounts::AccountDirectory& accounts,
              route::HeldLogins* held = nullptr);

    void clientAccepted() override;
    void clientData(std::string_view block) override;
    void clientClosed() override;
    void clientSecured() override;

    void serverConnected() override;
    void serverSecured() override;
    void serverData(std::string_view block) override;
    void serverEnded(std::string_view why) override;
    void serverTlsFailed(std::string_view why) override;
    bool sentMoreThanItsName() const override { return !held_.empty(); }

  private:
    enum class ClientSide {
        commands,    // not logged in: read as commands and answered here
        saslPrompt,  // AUTHENTICATE asked for a response line
        securing,    // STARTTLS answered; the client's TLS handshake runs
        holding,     // identified: kept until the login has been replayed
        piping,      // copied to the server unchanged
        closed,      // the pair is ending: nothing more is read
    };
    enum class ServerSide {
        none,        // no account yet
        dialling,    // waiting for the outside link
        connecting,  // connection to the account's server under way
        greeting,    // connected, the greeting line not complete yet
        startTls,    // STARTTLS sent; its tagged answer not complete yet
        capability,  // CAPABILITY sent, to see whether the server takes the client's token
        securing,    // the server agreed; the TLS handshake runs
        replaying,   // the login is being sent, piece by piece on the server's "+"
        relaying,    // copied to the client unchanged
        closed,
    };

    void readClient();
    void command(const ImapCommand& command);
    void login(const std::string& tag, const ImapCommand& command,
               const std::vector<ImapArgument>& arguments);
    void authenticate(const std::string& tag, const std::vector<ImapArgument>& arguments);
    void startTls(const std::string& tag);
    void saslStep(SaslDialogue::Step step);
    // `password` when the name came with one.
    void identify(std::string_view userName, std::string tag, std::vector<std::string> replay,
                  std::string_view mechanism,
                  std::optional<std::string_view> password = std::nullopt);
    void linkUp(const route::Answer& server);
    // A held login: the local password checked and the token got before the server.
    void connectHeld(const std::string& userName, const std::string& password,
                     std::string_view mechanism);
    // The held login's AUTHENTICATE, once the server's CAPABILITY is known.
    void heldReplay();
    void serverLine(std::string_view line);
    bool readingServerLines() const;  // lines of the server's are read one by one
    void replayOrAsk();
    void capabilityLine(std::string_view line);
    void sendReplayPiece();
    void startRelaying(bool answered);
    // Once relaying: the server's lines up to the tagged answer to the login.
    void followLogin(std::string_view block);
    void tellLogin(std::string_view tagged);
    void unavailable(std::string_view why);
    void finish(std::string_view reply);
    // The client's command refused ("NO [CODE] words") and the pair ended, with a BYE.
    void closeWith(std::string_view refusal);
    std::string capabilities() const;

    session::Session& pair_;
    std::unique_ptr<route::Router> router_;
    ClientSide client_ = ClientSide::commands;
    ServerSide server_ = ServerSide::none;
    std::string tag_;         // of the command being answered or replayed
    std::string userName_;    // exactly as the client wrote it
    std::string serverName_;  // host:port, for the log
    // XOAUTH2 or OAUTHBEARER: replayed only to a server that offers it.
    std::optional<std::string> tokenMechanism_;
    bool offersMechanism_ = false;  // by the server's CAPABILITY
    bool offersSaslIr_ = false;
    // The login command in the pieces it is sent in: each but the last ends with a
    // literal's announcement, and the next goes only after the server's "+".
    std::vector<std::string> replay_;
    std::optional<SaslDialogue> sasl_;  // the AUTHENTICATE exchange under way, or the last one
    std::size_t replayed_ = 0;          // pieces of replay_ sent
    bool startTls_ = false;             // the account's server wants STARTTLS first
    bool awaitingAnswer_ = false;
    bool identifying_ = false;  // inside the router's identify(): an answer now came at once
    std::optional<ImapCommandReader> commands_;  // only until identified
    std::optional<LineReader> serverLines_;      // only until the replay is over
    std::optional<LineReader> loginAnswer_;      // from then until the login is answered
    HeldBytes held_;
    bool heldLogin_ = false;          // the server login is Postwick's own
    bool heldPasswordAsked_ = false;  // AUTHENTICATE LOGIN: the password is asked here
    std::string token_;               // a held login's access token, until it is sent
    bool offersXoauth2_ = false;      // by the server's CAPABILITY
    bool offersOauthBearer_ = false;
};

}  // namespace postwick::relay
