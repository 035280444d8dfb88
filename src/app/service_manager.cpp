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

}  // namespace postwick::app
