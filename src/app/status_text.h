// The one status line of the window, written once after both listeners were opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace postwick::app {

std::string statusText(bool pop3Listening, bool smtpListening, std::uint16_t pop3Port,
                       std::uint16_t smtpPort);

// A listener beyond POP3 and SMTP on their first ports: pop3s, smtps, submission, and the
// like of any protocol that joins.
struct FurtherListener {
    std::string name;
    std::uint16_t port = 0;  // the one bound; the one asked for when it could not be opened
    std::string problem;     // why it could not be opened; empty when it listens
};

// "Also listening: pop3s 995, smtps 465, submission 587", one line for scripts to read;
// empty when there is no further listener.
std::string alsoListeningText(const std::vector<FurtherListener>& listeners);

}  // namespace postwick::app
