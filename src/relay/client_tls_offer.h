// STLS and STARTTLS towards the mail program, and the rule that a client which must use
// TLS first may not log in before: the same for every protocol, worded by each.
#pragma once

#include "session/session.h"

namespace postwick::relay {

enum class TlsOffer {
    begin,          // say yes in the protocol's words, then call beginClientTls()
    alreadyActive,  // the client is secured already
    notOffered,     // no certificate: no TLS towards clients
};

inline TlsOffer offerClientTls(const session::Environment& session) {
    switch (session.clientSecurity()) {
        case session::ClientSecurity::canSecure:
            return TlsOffer::begin;
        case session::ClientSecurity::secured:
            return TlsOffer::alreadyActive;
        case session::ClientSecurity::plain:
            break;
    }
    return TlsOffer::notOffered;
}

// Whether the capability lists name STLS or STARTTLS.
inline bool showsTlsOffer(const session::Environment& session) {
    return session.clientSecurity() == session::ClientSecurity::canSecure;
}

// Whether the client may log in now. No way to log in is shown to one that may not yet.
inline bool mayLogIn(const session::Environment& session) {
    return !session.mustSecureFirst();
}

// After the protocol's yes, still in cleartext: what followed the command came in
// cleartext too, so it may be anyone's, and is never taken as the client's first words
// under TLS. `reader` is the protocol's reader of client lines.
template <typename Reader>
void beginClientTls(session::Session& session, Reader& reader) {
    reader.takeRest();
    session.secureClient();
}

}  // namespace postwick::relay
