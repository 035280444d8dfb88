#include "service_manager.h"

#include <ostream>

#include "platform/service_manager.h"

namespace postwick::app {

bool notifyServiceManagerReady(const std::string& status, std::ostream& problems) {
    if (!platform::serviceManagerWaiting()) return false;
    const auto failure = platform::tellServiceManagerReady(status);
    if (failure.empty()) return true;
    problems << "postwick: could not tell the service manager that start-up is over: " << failure
             << '\n';
    return false;
}

void notifyServiceManagerStatus(const std::string& status) {
    platform::tellServiceManagerStatus(status);
}

void notifyServiceManagerStopping() {
    platform::tellServiceManagerStopping();
}

}  // namespace postwick::app
