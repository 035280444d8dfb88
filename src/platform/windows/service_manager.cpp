#include "platform/service_manager.h"

#include "platform/windows/service_control.h"

namespace postwick::platform {

// Only the service manager that started the program as its service waits; from a
// console or the Start menu nobody does.
bool serviceManagerWaiting() {
    return runningAsService();
}

std::string tellServiceManagerReady(const std::string&) {
    if (!runningAsService()) return "not started by the service control manager";
    reportServiceState(SERVICE_RUNNING);
    return {};
}

// The service manager keeps no status text of a service's own.
void tellServiceManagerStatus(const std::string&) {}

void tellServiceManagerStopping() {
    if (runningAsService()) reportServiceState(SERVICE_STOP_PENDING);
}

// Else the manager would count a process that ends without saying so as a crash.
void tellServiceManagerEnding(int exitCode) {
    if (runningAsService())
        reportServiceState(SERVICE_STOPPED,
                           exitCode == 0 ? NO_ERROR : DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
}

// Windows has no journal: the service logs to the event log or its own file.
bool standardErrorIsJournal() {
    return false;
}

void sendToJournal(const std::vector<std::string>&) {}

}  // namespace postwick::platform
