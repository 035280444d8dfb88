// The program as a service that the system's service manager starts and stops, where the
// program installs itself as one (Windows). Linux's service manager starts it as it is,
// told through service_manager.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace postwick::platform {

// Whether --install-service and --service mean anything here.
bool installsServices();

// The service "Postwick", started on demand (not at boot until it is configured) with
// `arguments` after the program's own path and --service. Empty when done, else why not.
std::string installService(const std::vector<std::string>& arguments);
std::string uninstallService();

// As the service: `body` is the program, whose stop requests come from the service
// manager and whose start-up and end it is told of; its standard error goes to `log`.
// The exit code of `body`, or 1 when the service manager could not be reached.
int runAsService(const std::function<int()>& body, const std::filesystem::path& log);

// The folder for the program's own files that the system gives all users (Windows'
// ProgramData\Postwick); nullopt where files have no such place.
std::optional<std::filesystem::path> sharedDataDirectory();

}  // namespace postwick::platform
