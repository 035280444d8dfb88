#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>

namespace postwick::platform {

// The variable stays: unsetting it could race with other threads' getenv, and the dial-up
// code gives pppd a NOTIFY_SOCKET of its own anyway.
bool serviceManagerWaiting() {
    return std::getenv("NOTIFY_SOCKET") != nullptr;
}

std::string tellServiceManagerReady(const std::string& status) {
    const int result = sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
    if (result > 0) return {};
    return result < 0 ? std::strerror(-result) : "NOTIFY_SOCKET is empty";
}

void tellServiceManagerStatus(const std::string& status) {
    if (serviceManagerWaiting()) sd_notifyf(0, "STATUS=%s", status.c_str());
}

void tellServiceManagerStopping() {
    if (serviceManagerWaiting()) sd_notify(0, "STOPPING=1");
}

}  // namespace postwick::platform
