// The protocols the relay serves, one entry each. The options, start-up, the status texts,
// the other-ports line, the live status and the orderly end are all made from these
// entries: a protocol joins with an entry and the settings its ports are kept in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "accounts/account_directory.h"
#include "net/conversation.h"
#include "net/pair.h"
#include "options.h"
#include "route/held_logins.h"

namespace postwick::app {

// The port a protocol's service listens on first.
struct OwnPort {
    std::string_view option;  // "pop3-port": the long option, and the configuration file's name
    std::string_view help;
    std::optional<std::uint16_t> Options::*setting;  // its default is the port's
    // Its name on the other-ports line; empty for a port that the status line tells of.
    std::string_view listedAs;
    bool inStatusLine() const { return listedAs.empty(); }
};

// A port beyond the own one, on the same service: closed by default without a certificate,
// so that nothing changes for those who have none.
struct FurtherPort {
    std::string_view name;  // "pop3s": on the other-ports line and in the problems
    std::string_view option;
    std::string_view help;
    Options::PortChoice Options::*setting;
    net::ClientTls tls;
    bool needsCertificate;  // else it opens without one too when given by name
};

// What a client is told when it is let go before it has logged in.
struct Replies {
    std::string_view refused;    // from outside the allowed ranges
    std::string_view busy;       // every pair key in use
    std::string_view idle;       // silent too long before naming its account
    std::string_view slowLogin;  // not named within the login bound
    std::string_view tooMany;    // its address holds all it may
    std::string_view shuttingDown;
};

struct ProtocolEntry {
    std::string_view name;  // "POP3": in the status texts and the messages to people
    net::TeardownOrder teardown;
    Replies replies;
    // The conversations of this protocol's clients, who look their accounts up in `accounts`;
    // the logins of `held` (none when null) are Postwick's own.
    net::ConversationFactory (*conversations)(const accounts::AccountDirectory& accounts,
                                              route::HeldLogins* held);
    OwnPort port;
    std::vector<FurtherPort> further;
};

// In the order their ports open and their clients are counted; the ports of the status
// line open before all others.
const std::vector<ProtocolEntry>& protocols();

}  // namespace postwick::app
