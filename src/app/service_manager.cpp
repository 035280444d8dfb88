#include "service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "log/peer_text.h"

namespace postwick::app {

bool notifyServiceManagerReady(const std::string& status, std::ostream& problems) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return false;
    // The variable stays: unsetting it could race with other threads' getenv, and the
    // dial-up code gives pppd a NOTIFY_SOCKET of its own anyway.
    // A newline would start another assignment.
    const int result = sd_notifyf(0, "READY=1\nSTATUS=%s", log::oneLine(status).c_str());
    if (result > 0) return true;
    problems << "postwick: could not tell the service manager that start-up is over: "
             << (result < 0 ? std::strerror(-result) : "NOTIFY_SOCKET is empty") << '\n';
    return false;
}

void notifyServiceManagerStatus(const std::string& status) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
    sd_notifyf(0, "STATUS=%s", log::oneLine(status).c_str());
}

void notifyServiceManagerStopping() {
    if (std::getenv("NOTIFY_SOCKET") != nullptr) sd_notify(0, "STOPPING=1");
}

}  // namespace postwick::app
