#include "platform/system_service.h"

namespace postwick::platform {

bool installsServices() {
    return false;
}

std::string installService(const std::vector<std::string>&) {
    return "the package installs the service; systemctl enables it";
}

std::string uninstallService() {
    return "removing the package removes the service";
}

int runAsService(const std::function<int()>& body, const std::filesystem::path&) {
    return body();
}

std::optional<std::filesystem::path> sharedDataDirectory() {
    return std::nullopt;  // the install prefix's etc/postwick: see app_path.cpp
}

}  // namespace postwick::platform
