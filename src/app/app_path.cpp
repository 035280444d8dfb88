#include "app_path.h"

#include <filesystem>
#include <system_error>

#include "platform/program_path.h"

namespace postwick::app {

std::string appPathOf(const std::string& executable) {
    std::string directory = std::filesystem::path(executable).parent_path().string();
    if (directory.empty()) return "./";
    if (directory.back() != '/') directory.push_back('/');
    return directory;
}

std::string appPath() {
    const auto self = platform::programPath();
    std::error_code error;
    if (!self) return appPathOf((std::filesystem::current_path(error) / "postwick").string());
    return appPathOf(self->string());
}

}  // namespace postwick::app
