// What a protocol front tells its session to do. None of them blocks: each returns at
// once, and what it starts ends in an event (conversation.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace postwick::session {

class Commands {
  public:
    virtual ~Commands() = default;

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

    // Turns the client side into TLS (after the answer to STLS or STARTTLS, which still
    // goes out in cleartext); ends in clientSecured() or the end of the session. Nothing the
    // client sent before its handshake reaches the conversation.
    virtual void secureClient() {}

    // Stop or resume reading from the client, for a conversation that holds client
    // data while it cannot pass it on yet.
    virtual void holdClient(bool hold) = 0;

    // Release both endpoints; what is queued for either peer is still delivered first.
    virtual void endPair() = 0;

    // Bring the outside link up (dial if needed), then call `then` on the session's own
    // thread. `then` is not called if the session ends first.
    virtual void inetConnect(std::function<void()> then) = 0;

    // `then` as a function that may be called on any thread: it runs on the session's own,
    // and not at all once the session has ended.
    virtual std::function<void()> onOwnThread(std::function<void()> then) { return then; }

    // Traffic on an identified session keeps the outside link up.
    virtual void rearmIdle() = 0;

    // The replay is over: from now on the conversation copies both ways. Until then the
    // session bounds the time the server may take to answer.
    virtual void relaying() = 0;

    // After relaying(): nothing more of either side needs looking at. The session may then
    // move the bytes itself (without their entering user space, where both sides are
    // plaintext), and the conversation hears nothing more: once the call has returned, it
    // is let go. True when the session does so.
    virtual bool passThrough() { return false; }
};

}  // namespace postwick::session
