#include "app_path.h"

#include <filesystem>
#include <system_error>

namespace postwick::app {

std::string appPathOf(const std::string& executable) {
    std::string directory = std::filesystem::path(executable).parent_path().string();
    if (directory.empty()) return "./";
    if (directory.back() != '/') directory.push_back('/');
    return directory;
}

std::string appPath() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return appPathOf((std::filesystem::current_path(error) / "postwick").string());
    return appPathOf(self.string());
}

}  // namespace postwick::app
