#include "login_outcome.h"

#include "log/peer_text.h"

namespace postwick::metrics {
namespace {

// Enough of a server's reply to tell a wrong password from a locked account.
constexpr std::size_t replyShown = 120;

std::string_view withoutLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string withoutBlanks(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == ' ') {
            out += "\\x20";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string refusedLoginLine(const LoginOutcome& outcome) {
    if (outcome.result != LoginResult::serverRefused &&
        outcome.result != LoginResult::unknownAccount)
        return {};
    return "login refused for " + withoutBlanks(log::peerText(outcome.account)) + " from " +
           std::string(outcome.client) + " (" + std::string(outcome.protocol) + ": " +
           log::peerText(withoutLineEnd(outcome.serverReply), replyShown) + ")";
}

void reportLogin(const LoginOutcome& outcome, const std::function<void(std::string_view)>& log) {
    registry().login(protocolNamed(outcome.protocol), outcome.result).add();
    if (!log) return;
    if (const auto line = refusedLoginLine(outcome); !line.empty()) log(line);
}

}  // namespace postwick::metrics
