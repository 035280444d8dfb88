#include "service_manager.h"

#include <ostream>

#include "log/peer_text.h"
#include "platform/service_manager.h"

namespace postwick::app {

bool notifyServiceManagerReady(const std::string& status, std::ostream& problems) {
    if (!platform::serviceManagerWaiting()) return false;
    // A newline would start another assignment.
    const auto failure = platform::tellServiceManagerReady(log::oneLine(status));
    if (failure.empty()) return true;
    problems << "postwick: could not tell the service manager that start-up is over: " << failure
             << '\n';
    return false;
}

void notifyServiceManagerStatus(const std::string& status) {
    if (platform::serviceManagerWaiting()) platform::tellServiceManagerStatus(log::oneLine(status));
}

void notifyServiceManagerStopping() {
    platform::tellServiceManagerStopping();
}

bool standardErrorIsJournal() {
    return platform::standardErrorIsJournal();
}

void sendSessionToJournal(const log::SessionSummary& summary) {
    // Values as they came, escaped as every peer text is; the message is the same line
    // standard error would get.
    const std::string message = "postwick: " + log::keyValueLine(summary);
    const std::string account = log::peerText(summary.account);
    const std::string server = log::peerText(summary.server);
    const std::string duration = log::durationText(summary.durationSeconds);
    platform::sendToJournal({"MESSAGE=" + message, "PRIORITY=6", "SYSLOG_IDENTIFIER=postwick",
                             "POSTWICK_PROTOCOL=" + summary.protocol, "POSTWICK_ACCOUNT=" + account,
                             "POSTWICK_SERVER=" + server,
                             "POSTWICK_BYTES_IN=" + std::to_string(summary.bytesIn),
                             "POSTWICK_BYTES_OUT=" + std::to_string(summary.bytesOut),
                             "POSTWICK_DURATION=" + duration, "POSTWICK_END=" + summary.end});
}

}  // namespace postwick::app
