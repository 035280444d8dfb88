// The seam between a connection pair and the protocol logic that runs on it.
//
// A pair owns the sockets; a Conversation owns the protocol state. The pair turns
// socket events into calls on the Conversation, and the Conversation answers by
// calling PairActions. Neither side blocks: every call returns at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace postwick::net {

// TLS towards the mail program, as the conversation sees it.
enum class ClientSecurity {
    plain,      // no certificate: STLS and STARTTLS are not offered
    canSecure,  // cleartext for now; STLS or STARTTLS may turn it into TLS
    secured,    // TLS is up, from the first byte or since STLS or STARTTLS
};

// What a conversation may ask of its pair.
class PairActions {
  public:
    virtual ~PairActions() = default;

    // Queue bytes for the local mail program / the real server. Bytes sent to a server
    // that is not connected yet are dropped; conversations hold such data themselves.
    virtual void sendToClient(std::string_view bytes) = 0;
    virtual void sendToServer(std::string_view bytes) = 0;

    // Resolve host and connect to it; ends in serverConnected() or serverEnded(). With
    // `tls`, the TLS handshake (certificate checked against host) comes first, and
    // serverConnected() means connected and secured.
    virtual void connectServer(const std::string& host, std::uint16_t port, bool tls = false) = 0;

    // Turns the connected server side into TLS (STARTTLS, STLS), once the server has agreed
    // and nothing more is queued for it; ends in serverSecured() or serverEnded().
    virtual void secureServer() = 0;

    // Release both endpoints; what is queued for either peer is still delivered first.
    virtual void endPair() = 0;

    // Stop or resume reading from the client, for a conversation that holds client
    // data while it cannot pass it on yet.
    virtual void holdClient(bool hold) = 0;

    // Bring the outside link up (dial if needed), then call `then` on the core thread.
    // `then` is not called if the pair ends first.
    virtual void inetConnect(std::function<void()> then) = 0;

    // Traffic on an identified pair keeps the outside link up.
    virtual void rearmIdle() = 0;

    // The replay is over: from now on the conversation copies both ways. Until then the
    // pair bounds the time the server may take to answer.
    virtual void relaying() = 0;

    // After relaying(): nothing more of either side needs looking at. The pair may then
    // move the bytes itself (without their entering user space, where both sides are
    // plaintext), and the conversation hears of no more data, only of the ends. True when
    // the pair does so.
    virtual bool passThrough() { return false; }

    // The machine's host name, for greetings and HELO/EHLO.
    virtual const std::string& localHostName() const = 0;

    // Something the user must hear of (standard error): a server that does not offer what
    // its account asks for, say. Never a password or message text.
    virtual void reportProblem(std::string_view text) = 0;

    // The account the client named (a user name or a sender address), for the log.
    virtual void identified(std::string_view account) = 0;
    // A name the client gave that the accounts file does not hold, for the log.
    virtual void unknownAccount(std::string_view /*account*/) {}
    // As unknownAccount(), for a name that came where its exchange puts the password: the
    // log tells that one came, never what it was.
    virtual void unknownAccountWithheld() {}
    // How the login ended, once it is known: looked up, and then the server's answer to it
    // (`serverReply`, its first line; ours for an unknown account). Once a login.
    virtual void loginOutcome(metrics::LoginResult /*result*/, std::string_view /*account*/,
                              std::string_view /*serverReply*/) {}

    virtual ClientSecurity clientSecurity() const { return ClientSecurity::plain; }
    // True while this client may not identify itself yet: TLS is required of clients not
    // on loopback, and the client is not secured.
    virtual bool mustSecureFirst() const { return false; }
    // Turns the client side into TLS (after the answer to STLS or STARTTLS, which still
    // goes out in cleartext); ends in clientSecured() or the end of the pair. Nothing the
    // client sent before its handshake reaches the conversation.
    virtual void secureClient() {}
};

// What is left of what a client sent, once it has ended its side.
enum class ClientBacklog {
    passedOn,  // all of it went to the server; answers may still be owed
    held,      // some of it is still kept by the conversation
    answered,  // all of it went to the server, and every command has been answered
};

// What happens on a pair, one object per accepted client.
class Conversation {
  public:
    virtual ~Conversation() = default;

    virtual void clientAccepted() = 0;                    // send the greeting
    virtual void clientData(std::string_view block) = 0;  // one read's worth
    virtual void clientClosed() {}                        // the pair ends right after
    virtual void clientSecured() {}  // after secureClient(): the conversation starts afresh

    virtual void serverConnected() = 0;
    virtual void serverSecured() {}
    virtual void serverData(std::string_view block) = 0;
    // Resolving or connecting failed, or the server closed or failed after connecting.
    // `why` is for people, never a protocol text. The pair ends right after this call;
    // anything sent to the client here is still delivered.
    virtual void serverEnded(std::string_view why) = 0;
    // As serverEnded(), when it was the TLS handshake that failed (a certificate that does
    // not verify, say): nothing has been sent to the server.
    virtual void serverTlsFailed(std::string_view why) { serverEnded(why); }

    // Asked once the client has ended its side, and after each server block from then
    // on: the pair passes that end on to the server once nothing is held, and ends the
    // pair once everything is answered, without waiting for a server that may never end.
    virtual ClientBacklog clientBacklog() const { return ClientBacklog::passedOn; }

    // Asked when the client ends its side before its server has been reached: whether it
    // sent anything behind the command that named its account (a whole session at once,
    // then the end of sending), which the server must still answer. If not, nobody waits
    // for the server, and the pair ends at once.
    virtual bool sentMoreThanItsName() const { return false; }

    // Whether what the client sends after the login may still name an account (each
    // sender of an SMTP session, say), so that it waits for a changed accounts file.
    virtual bool namesAccountsWhileRelaying() const { return false; }
};

using ConversationFactory = std::function<std::unique_ptr<Conversation>(PairActions&)>;

}  // namespace postwick::net
