// The events of one session, as its protocol front hears them.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "session/session.h"

namespace postwick::session {

// What is left of what a client sent, once it has ended its side.
enum class ClientBacklog {
    passedOn,  // all of it went to the server; answers may still be owed
    held,      // some of it is still kept by the conversation
    answered,  // all of it went to the server, and every command has been answered
};

// What happens on a session, one object per accepted client.
class Conversation {
  public:
    virtual ~Conversation() = default;

    virtual void clientAccepted() = 0;                    // send the greeting
    virtual void clientData(std::string_view block) = 0;  // one read's worth
    virtual void clientClosed() {}                        // the session ends right after
    virtual void clientSecured() {}  // after secureClient(): the conversation starts afresh

    virtual void serverConnected() = 0;
    virtual void serverSecured() {}
    virtual void serverData(std::string_view block) = 0;
    // Resolving or connecting failed, or the server closed or failed after connecting.
    // `why` is for people, never a protocol text. The session ends right after this call;
    // anything sent to the client here is still delivered.
    virtual void serverEnded(std::string_view why) = 0;
    // As serverEnded(), when it was the TLS handshake that failed (a certificate that does
    // not verify, say): nothing has been sent to the server.
    virtual void serverTlsFailed(std::string_view why) { serverEnded(why); }

    // Asked once the client has ended its side, and after each server block from then
    // on: the session passes that end on to the server once nothing is held, and ends
    // once everything is answered, without waiting for a server that may never end.
    virtual ClientBacklog clientBacklog() const { return ClientBacklog::passedOn; }

    // Asked when the client ends its side before its server has been reached: whether it
    // sent anything behind the command that named its account (a whole session at once,
    // then the end of sending), which the server must still answer. If not, nobody waits
    // for the server, and the session ends at once.
    virtual bool sentMoreThanItsName() const { return false; }
};

using ConversationFactory = std::function<std::unique_ptr<Conversation>(Session&)>;

}  // namespace postwick::session
