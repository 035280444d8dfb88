// Where the running program's own file is.
#pragma once

#include <filesystem>
#include <optional>

namespace postwick::platform {

// nullopt when the system does not say.
std::optional<std::filesystem::path> programPath();

}  // namespace postwick::platform
