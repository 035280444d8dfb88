// A small file written whole and put in place at once: a reader sees the old content or
// the new, never a part, and once the call returns the new content survives a power cut.
// Made by root in a folder of another user's (the service's), the file and folder are
// that user's, so that the service can replace them later.
#pragma once

#include <filesystem>
#include <string_view>

namespace postwick::platform {

// Through a file of this process's own beside it. Throws std::runtime_error with the
// reason; the old file is then as it was.
void replaceFile(const std::filesystem::path& path, std::string_view content);

// Made where missing, for this user alone where the system has modes for it.
void makePrivateDirectory(const std::filesystem::path& directory);

}  // namespace postwick::platform
