// The status texts that the listeners' results make: the status line, and the ports
// beyond those it tells of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace postwick::app {

// A port the status line tells of.
struct StatusPort {
    std::string protocol;               // "POP3"
    std::optional<std::uint16_t> port;  // the one bound, else the one asked for; none: off
    bool listening = false;
};

// "Status: OK (listening on port 110/25)", "Status: ERROR - port 25 in use",
// "Status: OK (POP3 and SMTP ports off)"
std::string statusText(const std::vector<StatusPort>& ports);

// "a", "a and b", "a, b and c"
std::string listed(const std::vector<std::string>& items);

// A listener beyond POP3 and SMTP on their first ports: pop3s, smtps, submission, and the
// like of any protocol that joins.
struct FurtherListener {
    std::string name;
    std::uint16_t port = 0;  // the one bound; the one asked for when it could not be opened
    std::string problem;     // why it could not be opened; empty when it listens
    bool operator==(const FurtherListener&) const = default;
};

// "Also listening: pop3s 995, smtps 465, submission 587", one line for scripts to read;
// empty when there is no further listener.
std::string alsoListeningText(const std::vector<FurtherListener>& listeners);

// The same for people, where the reasons are told apart, as what to mend:
// "Also listening: imap 143, pop3s 995.\nNot open: smtps 465, imaps 993."
std::string otherPortsText(const std::vector<FurtherListener>& listeners);

}  // namespace postwick::app
