// The one status line of the window, written once after both listeners were opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace postwick::app {

std::string statusText(bool pop3Listening, bool smtpListening, std::uint16_t pop3Port,
                       std::uint16_t smtpPort);

// A listener beyond the first two, for the line that names them.
struct NamedListener {
    std::string name;  // "imap", ...
    std::uint16_t port;
    bool listening;
};

// "Also listening: imap 143, ..." with "NAME PORT in use" for one that could not be
// opened; empty when there is no such listener.
std::string alsoListeningText(const std::vector<NamedListener>& listeners);

}  // namespace postwick::app
