// Telling the service manager that started the process how it is: start-up over, the
// status as it changes, the orderly end.
#pragma once

#include <string>

namespace postwick::platform {

// Whether a service manager started the process and waits to be told.
bool serviceManagerWaiting();

// Start-up is over, with the status. Empty when told, else why not.
std::string tellServiceManagerReady(const std::string& status);
// Quietly nothing when no service manager waits or the telling fails.
void tellServiceManagerStatus(const std::string& status);
void tellServiceManagerStopping();

}  // namespace postwick::platform
