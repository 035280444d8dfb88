#include "status_text.h"

#include "log/peer_text.h"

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

std::string alsoListeningText(const std::vector<FurtherListener>& listeners) {
    if (listeners.empty()) return {};
    std::string text = "Also listening: ";
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        const auto& listener = listeners[i];
        if (i > 0) text += ", ";
        text += listener.name + " " + std::to_string(listener.port);
        if (!listener.problem.empty())
            text += " (not open: " + log::oneLine(listener.problem) + ")";
    }
    return text;
}

std::string otherPortsText(const std::vector<FurtherListener>& listeners) {
    std::string open, closed;
    for (const auto& listener : listeners) {
        auto& list = listener.problem.empty() ? open : closed;
        list += (list.empty() ? "" : ", ") + listener.name + " " + std::to_string(listener.port);
    }
    std::string text;
    if (!open.empty()) text = "Also listening: " + open + ".";
    if (!closed.empty()) text += (text.empty() ? "" : "\n") + ("Not open: " + closed + ".");
    return text;
}

}  // namespace postwick::app
