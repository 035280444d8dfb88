#include "app_path.h"

#include "oauth/token_store.h"

#include <system_error>

#include "platform/program_path.h"
#include "platform/system_service.h"

namespace postwick::app {
namespace {

std::filesystem::path withoutTrailingSlash(const std::string& directory) {
    std::filesystem::path path = std::filesystem::path(directory).lexically_normal();
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    return path;
}

std::optional<std::filesystem::path> runningInstallPrefix() {
    return installPrefixOf(appPath(), POSTWICK_BUILD_DIR, POSTWICK_BIN_DIR);
}

}  // namespace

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

std::optional<std::filesystem::path> installPrefixOf(const std::string& directory,
                                                     const std::string& buildDirectory,
                                                     const std::string& binDirectory) {
    const auto here = withoutTrailingSlash(directory);
    // The build folder is named with the path it was configured with; the program's own
    // with the kernel's, whose links are resolved.
    std::error_code error;
    const auto build = std::filesystem::weakly_canonical(buildDirectory, error);
    if (here == withoutTrailingSlash(buildDirectory) ||
        (!error && here == withoutTrailingSlash(build.string())))
        return std::nullopt;
    auto prefix = here;
    const auto bin = withoutTrailingSlash(binDirectory);
    for (auto part = bin.end(); part != bin.begin();) {
        --part;
        if (prefix.filename() != *part || prefix == prefix.root_path()) return std::nullopt;
        prefix = prefix.parent_path();
    }
    return prefix;
}

std::filesystem::path configDirectoryOf(const std::filesystem::path& prefix) {
    // The same rule as packaging/install_time.cmake, which puts the files there.
    const auto normal = withoutTrailingSlash(prefix.string());
    if (normal == "/usr" || normal == "/usr/local" || normal == "/") return "/etc/postwick";
    return normal / "etc/postwick";
}

std::filesystem::path defaultAccountsFile() {
    if (const auto shared = platform::sharedDataDirectory()) return *shared / "accounts.txt";
    if (const auto prefix = runningInstallPrefix())
        return configDirectoryOf(*prefix) / "accounts.txt";
    return appPath() + "accounts.txt";
}

std::filesystem::path stateDirectoryOf(const std::filesystem::path& prefix) {
    const auto normal = withoutTrailingSlash(prefix.string());
    if (normal == "/usr" || normal == "/usr/local" || normal == "/") return "/var/lib/postwick";
    return normal / "var/lib/postwick";
}

std::filesystem::path tokenDirectoryFor(const std::filesystem::path& accountsFile) {
    if (const auto prefix = runningInstallPrefix()) return stateDirectoryOf(*prefix) / "tokens";
    return oauth::tokenDirectoryBeside(accountsFile);
}

std::optional<std::filesystem::path> defaultConfigFile() {
    if (const auto shared = platform::sharedDataDirectory()) return *shared / "postwick.conf";
    if (const auto prefix = runningInstallPrefix())
        return configDirectoryOf(*prefix) / "postwick.conf";
    return std::nullopt;
}

}  // namespace postwick::app
