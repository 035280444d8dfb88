#include "platform/service_manager.h"

namespace postwick::platform {

// Started from a console or the Start menu, nobody waits to be told.
bool serviceManagerWaiting() {
    return false;
}

std::string tellServiceManagerReady(const std::string&) {
    return "not started by the service control manager";
}

void tellServiceManagerStatus(const std::string&) {}

void tellServiceManagerStopping() {}

}  // namespace postwick::platform
