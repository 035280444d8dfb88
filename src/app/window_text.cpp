#include "window_text.h"

namespace postwick::app {

const std::string& shutdownQuestion() {
    static const std::string text =
        "When you close this application, you will not be able to receive or send e-mails "
        "in your private network.\nDo you really want to close Postwick?";
    return text;
}

const std::string& creditLine() {
    static const std::string text = "Postwick relays your network's mail to its servers.";
    return text;
}

std::string problemsText(const LiveStatus& live) {
    std::string text;
    for (const auto& problem : live.problems)
        text += (text.empty() ? "" : "\n") + asSentence(problem);
    return text;
}

std::string liveText(const LiveStatus& live) {
    return clientsText(live) + "  \u00b7  " + lineText(live);
}

std::string trayTip(const std::string& status) {
    return std::string(WindowWords::title) + "\n" + status;
}

std::string trayTip(const std::string& status, const LiveStatus& live) {
    std::string tip = trayTip(status);
    const std::string ports = otherPortsText(live.further);
    if (!ports.empty()) tip += "\n" + ports;
    tip += "\n" + clientsText(live) + "\n" + lineText(live);
    const std::string problems = problemsText(live);
    if (!problems.empty()) tip += "\n" + problems;
    return tip;
}

}  // namespace postwick::app
