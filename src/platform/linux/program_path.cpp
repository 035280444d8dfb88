#include "platform/program_path.h"

#include <system_error>

namespace postwick::platform {

std::optional<std::filesystem::path> programPath() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return self;
}

}  // namespace postwick::platform
