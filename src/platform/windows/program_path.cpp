#include "platform/program_path.h"

#include <windows.h>

#include <vector>

namespace postwick::platform {

std::optional<std::filesystem::path> programPath() {
    // Long paths do not fit MAX_PATH; the size doubles until the name fits.
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), DWORD(name.size()));
        if (length == 0) return std::nullopt;
        if (length < name.size()) return std::filesystem::path(name.data(), name.data() + length);
        if (name.size() >= 32768) return std::nullopt;
        name.resize(name.size() * 2);
    }
}

}  // namespace postwick::platform
