#include "live_status.h"

#include "log/peer_text.h"

namespace postwick::app {

std::string clientsText(const LiveStatus& live) {
    if (live.clients.empty()) return "Clients: none, no port is open";
    std::string text = "Clients:";
    const char* separator = " ";
    for (const auto& clients : live.clients) {
        text += separator + clients.protocol + " " + std::to_string(clients.connected);
        separator = ", ";
    }
    return text;
}

std::string lineText(const LiveStatus& live) {
    if (!live.dialUp) return "Line: no dial-up entry";
    switch (live.line) {
        case dialup::LineState::dialling:
            return "Line: dialling " + log::oneLine(live.entry);
        case dialup::LineState::up:
            if (live.hangsUpIn < 0) return "Line: up";
            return "Line: up, hangs up in " + std::to_string(live.hangsUpIn) + " s";
        case dialup::LineState::down:
            break;
    }
    return "Line: down";
}

std::string statusLine(const std::string& status, const LiveStatus& live) {
    std::string text = status + ". " + clientsText(live) + ". " + lineText(live) + ".";
    for (const auto& problem : live.problems) text += " " + asSentence(problem) + ".";
    return text;
}

std::string asSentence(std::string problem) {
    problem = log::oneLine(problem);
    if (!problem.empty() && problem[0] >= 'a' && problem[0] <= 'z')
        problem[0] = static_cast<char>(problem[0] - 'a' + 'A');
    return problem;
}

bool LiveStatusChanges::offer(const LiveStatus& live) {
    if (offered_ && live == last_) return false;
    offered_ = true;
    last_ = live;
    return true;
}

}  // namespace postwick::app
