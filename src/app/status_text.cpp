#include "status_text.h"

namespace postwick::app {

std::string statusText(bool pop3Listening, bool smtpListening, std::uint16_t pop3Port,
                       std::uint16_t smtpPort) {
    const auto pop3 = std::to_string(pop3Port);
    const auto smtp = std::to_string(smtpPort);
    if (pop3Listening && smtpListening)
        return "Status: OK (listening on port " + pop3 + "/" + smtp + ")";
    if (pop3Listening) return "Status: ERROR - port " + smtp + " in use";
    if (smtpListening) return "Status: ERROR - port " + pop3 + " in use";
    return "Status: ERROR - port " + pop3 + "/" + smtp + " in use";
}

}  // namespace postwick::app
