// What a protocol front may ask its session about: facts and policy, never a change.
#pragma once

#include <string>

namespace postwick::session {

// TLS towards the mail program, as the conversation sees it.
enum class ClientSecurity {
    plain,      // no certificate: STLS and STARTTLS are not offered
    canSecure,  // cleartext for now; STLS or STARTTLS may turn it into TLS
    secured,    // TLS is up, from the first byte or since STLS or STARTTLS
};

class Environment {
  public:
    virtual ~Environment() = default;

    // The machine's host name, for greetings and HELO/EHLO.
    virtual const std::string& localHostName() const = 0;

    virtual ClientSecurity clientSecurity() const { return ClientSecurity::plain; }
    // True while this client may not identify itself yet: TLS is required of clients not
    // on loopback, and the client is not secured.
    virtual bool mustSecureFirst() const { return false; }

    // The client's address as text, an IPv4-mapped IPv6 one written as IPv4, as a PROXY
    // header named it where one did; empty when unknown.
    virtual std::string clientAddressText() const { return {}; }
};

}  // namespace postwick::session
