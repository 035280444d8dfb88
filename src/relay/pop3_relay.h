// The POP3 conversation of one pair: answers the client until it names its account with
// USER, connects to that account's server, swallows the server's greeting, replays the
// USER line and from then on copies every block both ways unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_directory.h"
#include "net/conversation.h"
#include "relay/held_bytes.h"
#include "relay/line_reader.h"

namespace postwick::relay {

class Pop3Relay final : public net::Conversation {
  public:
    Pop3Relay(net::PairActions& pair, const accounts::AccountDirectory& accounts);

    void clientAccepted() override;
    void clientData(std::string_view block) override;
    void clientClosed() override;
    void clientSecured() override;

    void serverConnected() override;
    void serverSecured() override;
    void serverData(std::string_view block) override;
    void serverEnded(std::string_view why) override;
    void serverTlsFailed(std::string_view why) override;

  private:
    enum class ClientSide {
        commands,  // not identified: read as lines and answered here
        securing,  // STLS answered; the TLS handshake runs
        holding,   // identified: kept until the USER line has been replayed
        piping,    // copied to the server unchanged
        closed,    // the pair is ending: nothing more is read
    };
    enum class ServerSide {
        none,        // no account yet
        dialling,    // waiting for the outside link
        connecting,  // connection to the account's server under way
        greeting,    // connected, the greeting line not complete yet
        stls,        // STLS sent; its answer not complete yet
        securing,    // the server agreed; the TLS handshake runs
        relaying,    // copied to the client unchanged
        closed,
    };

    void readCommands();
    void command(std::string_view line);
    void identify(std::string_view userName);
    void startTls();
    std::string capabilities() const;
    void linkUp();
    void serverLine(std::string_view line);
    void replay();
    void finish(std::string_view reply);

    net::PairActions& pair_;
    const accounts::AccountDirectory& accounts_;
    ClientSide client_ = ClientSide::commands;
    ServerSide server_ = ServerSide::none;
    std::string userName_;                // exactly as the client wrote it
    bool startTls_ = false;               // the account's server wants STLS first
    bool awaitingUserAnswer_ = false;     // USER replayed, no answer from the server yet
    std::optional<LineReader> commands_;  // only until identified
    std::optional<LineReader> greeting_;  // only until the replay
    HeldBytes held_;                      // client bytes not passed on yet
};

}  // namespace postwick::relay
